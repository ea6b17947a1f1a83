// Capture and the whole software path against a private X server.
#include <gtest/gtest.h>
#include <wels/codec_api.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "stream/capture/h264_decoder.hpp"
#include "stream/capture/fit.hpp"
#include "stream/capture/h264_inspect.hpp"
#include "stream/capture/screen_source.hpp"
#include "platform/linux/session_type.hpp"
#include "stream/capture/stream_worker.hpp"
#include "stream/convert/bgra_to_i420.hpp"
#include "stream/hub/hub.hpp"
#include "support/watched_hub.hpp"
#include "support/xvfb.hpp"

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;
using testing::WatchedHub;

struct Colour {
  std::uint8_t r, g, b;
};

// A private X server of its own, made this process's display, and a plain X client on it drawing
// solid rectangles (override-redirect windows) and moving the pointer.
class Painter {
 public:
  Painter(int width, int height, const std::vector<std::string>& server_args = {"-br"})
      : server_(width, height, server_args) {
    server_.make_current();
    conn_ = xcb_connect(server_.display().c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~Painter() { xcb_disconnect(conn_); }
  void rect(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, Colour c) {
    xcb_window_t win = xcb_generate_id(conn_);
    std::uint32_t values[] = {std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, win);
    sync();
  }
  void move_pointer(std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* conn() { return conn_; }

 private:
  testing::Xvfb server_;
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

bool xvfb_or_skip() { return testing::xvfb_installed(); }

std::array<std::uint8_t, 3> pixel_at(const ScreenSource& s, int x, int y) {
  const std::uint8_t* p = s.pixels() + std::size_t(y) * s.stride() + std::size_t(x) * 4;
  return {p[2], p[1], p[0]};
}

bool matches(std::array<std::uint8_t, 3> px, Colour c, int tolerance = 0) {
  return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
         std::abs(px[2] - c.b) <= tolerance;
}

template <class F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const Colour red{255, 0, 0}, green{0, 200, 0}, blue{20, 40, 250}, white{255, 255, 255};

TEST(X11Capture, ReadsTheDrawnPatternUnscaledAndAtAnOffset) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1280, 720);
  paint.move_pointer(1279, 719);
  paint.rect(100, 100, 200, 100, red);
  paint.rect(700, 300, 50, 60, green);
  paint.rect(1000, 600, 100, 100, blue);

  auto screen = open_screen_source();
  EXPECT_EQ(screen->screen_size(), std::make_pair(1280, 720));
  ASSERT_TRUE(screen->open(CaptureRect{0, 0, 1280, 720}, 1280, 720));
  ASSERT_TRUE(eventually([&] { return screen->grab() && matches(pixel_at(*screen, 1050, 650), blue); }));
  EXPECT_TRUE(matches(pixel_at(*screen, 100, 100), red));
  EXPECT_TRUE(matches(pixel_at(*screen, 299, 199), red));
  EXPECT_TRUE(matches(pixel_at(*screen, 300, 199), {0, 0, 0}));
  EXPECT_TRUE(matches(pixel_at(*screen, 725, 330), green));
  EXPECT_TRUE(matches(pixel_at(*screen, 5, 5), {0, 0, 0}));

  // The right half as its own monitor.
  auto half = open_screen_source();
  ASSERT_TRUE(half->open(CaptureRect{640, 0, 640, 720}, 640, 720));
  ASSERT_TRUE(half->grab());
  EXPECT_EQ(half->stride(), 640u * 4);
  EXPECT_TRUE(matches(pixel_at(*half, 60, 300), green));
  EXPECT_TRUE(matches(pixel_at(*half, 1050 - 640, 650), blue));
}

TEST(X11Capture, WorksWithoutSharedMemory) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1280, 720, {"-br", "-extension", "MIT-SHM"});
  paint.move_pointer(1279, 719);
  paint.rect(640, 360, 320, 200, green);
  for (auto [w, h] : {std::pair{640, 360}, std::pair{1280, 720}}) {  // scaled and unscaled
    auto screen = open_screen_source();
    ASSERT_TRUE(screen->open(CaptureRect{0, 0, 1280, 720}, w, h));
    ASSERT_TRUE(eventually(
        [&] { return screen->grab() && matches(pixel_at(*screen, w * 3 / 5, h * 3 / 5), green, 3); }));
    EXPECT_TRUE(matches(pixel_at(*screen, w / 4, h / 4), {0, 0, 0}));
  }
}

TEST(X11Capture, ScalesLargeScreensIntoTheFittedSize) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(2560, 1440);
  paint.move_pointer(0, 0);
  paint.rect(1000, 500, 400, 400, red);
  paint.rect(2000, 1000, 8, 8, white);  // small: averaged by the box filter
  auto screen = open_screen_source();
  ASSERT_TRUE(screen->open(CaptureRect{0, 0, 2560, 1440}, 1920, 1080));
  // The box filter's fixed-point averaging may lose a unit or two on a solid area.
  ASSERT_TRUE(eventually([&] { return screen->grab() && matches(pixel_at(*screen, 900, 525), red, 3); }));
  EXPECT_TRUE(matches(pixel_at(*screen, 752, 377), red, 3));   // (1003, 503) scaled
  EXPECT_TRUE(matches(pixel_at(*screen, 1048, 673), red, 3));  // (1397, 897) scaled
  EXPECT_TRUE(matches(pixel_at(*screen, 1070, 690), {0, 0, 0}));
  EXPECT_TRUE(matches(pixel_at(*screen, 1502, 752), white, 80));
}

// The picture's size changes while the source stays open: an unscaled monitor is scaled to half
// and a quarter and then copied unscaled again, its content where it belongs each time, converted
// band by band while scaled exactly as the whole scaled picture.
TEST(X11Capture, AResizedPictureScalesTheSameRectangleIntoTheNewSize) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1280, 720);
  paint.move_pointer(1279, 719);
  paint.rect(0, 0, 1280, 720, {90, 90, 90});
  paint.rect(640, 360, 320, 180, red);

  auto screen = open_screen_source();
  ASSERT_TRUE(screen->open(CaptureRect{0, 0, 1280, 720}, 1280, 720));
  ASSERT_TRUE(eventually([&] { return screen->grab() && matches(pixel_at(*screen, 700, 400), red); }));
  struct Step {
    std::int32_t w, h;
  };
  for (const Step s : {Step{640, 360}, Step{320, 180}, Step{1280, 720}}) {
    ASSERT_TRUE(screen->resize(s.w, s.h));
    ASSERT_TRUE(screen->grab());
    EXPECT_EQ(screen->stride(), std::size_t(s.w) * 4);
    // The red rectangle covers the third quarter across and down, whatever the size.
    const int x0 = s.w / 2, y0 = s.h / 2, x1 = s.w * 3 / 4, y1 = s.h * 3 / 4;
    EXPECT_TRUE(matches(pixel_at(*screen, x0 + 2, y0 + 2), red, 3)) << s.w;
    EXPECT_TRUE(matches(pixel_at(*screen, x1 - 3, y1 - 3), red, 3)) << s.w;
    EXPECT_TRUE(matches(pixel_at(*screen, x1 + 2, y1 + 2), {90, 90, 90}, 3)) << s.w;
    EXPECT_TRUE(matches(pixel_at(*screen, x0 - 3, y0 - 3), {90, 90, 90}, 3)) << s.w;
    std::vector<std::uint8_t> bands(std::size_t(s.w) * s.h * 3 / 2), whole(bands.size());
    picture_to_i420(*screen, bands.data(), std::uint32_t(s.w), std::uint32_t(s.h));
    if (s.w != 1280) screen->draw_pointer();  // on the whole scaled picture (unscaled, it is there)
    bgra_to_i420_packed(screen->pixels(), screen->stride(), std::uint32_t(s.w), std::uint32_t(s.h), whole.data());
    EXPECT_TRUE(bands == whole) << s.w;
  }
}

TEST(X11Capture, PointerImageTopLeftGoesToTheMappedPosition) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1280, 720);
  paint.rect(0, 0, 1280, 720, {90, 90, 90});
  paint.move_pointer(840, 300);
  free(xcb_xfixes_query_version_reply(paint.conn(), xcb_xfixes_query_version(paint.conn(), 4, 0), nullptr));
  auto* cursor =
      xcb_xfixes_get_cursor_image_reply(paint.conn(), xcb_xfixes_get_cursor_image(paint.conn()), nullptr);
  ASSERT_NE(cursor, nullptr);
  const int cw = cursor->width, ch = cursor->height;
  free(cursor);

  // Monitor on the right half, sent at half size: (840 - 640) * 320 / 640 = 100, 300 * 360 / 720 = 150.
  auto screen = open_screen_source();
  ASSERT_TRUE(screen->open(CaptureRect{640, 0, 640, 720}, 320, 360));
  ASSERT_TRUE(eventually([&] { return screen->grab() && matches(pixel_at(*screen, 10, 10), {90, 90, 90}); }));
  std::vector<std::uint8_t> before(screen->pixels(), screen->pixels() + screen->stride() * 360);
  screen->draw_pointer();
  int min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
  for (int yy = 0; yy < 360; ++yy)
    for (int xx = 0; xx < 320; ++xx)
      for (int c = 0; c < 3; ++c)
        if (before[yy * screen->stride() + xx * 4 + c] !=
            screen->pixels()[yy * screen->stride() + xx * 4 + c]) {
          min_x = std::min(min_x, xx), max_x = std::max(max_x, xx);
          min_y = std::min(min_y, yy), max_y = std::max(max_y, yy);
        }
  ASSERT_GE(max_x, 0) << "pointer not drawn";
  EXPECT_GE(min_x, 100);
  EXPECT_GE(min_y, 150);
  EXPECT_LT(max_x, 100 + cw);
  EXPECT_LT(max_y, 150 + ch);
}

TEST(X11Capture, DamageAndPointerMotionOverTheRectangleAreReportedAndNothingElse) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1280, 720);
  paint.move_pointer(1270, 710);
  // The left half is the monitor captured.
  auto screen = open_screen_source();
  ASSERT_TRUE(screen->open(CaptureRect{0, 0, 640, 720}, 640, 720));
  using Change = ScreenSource::Change;
  auto soon = [] { return std::chrono::steady_clock::now() + 150ms; };
  auto settle = [&] {
    // Whatever was reported so far is taken by a grab; then a quiet screen reports nothing.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(screen->grab());
      if (screen->wait_for_change(soon()) == Change::none) return;
    }
    FAIL() << "the screen never became quiet";
  };
  settle();
  EXPECT_EQ(screen->wait_for_change(soon()), Change::none);

  paint.rect(700, 100, 50, 50, red);  // on the other half
  EXPECT_EQ(screen->wait_for_change(soon()), Change::none);

  paint.rect(100, 100, 50, 50, green);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(screen->wait_for_change(asked + 5s), Change::some);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  settle();

  paint.move_pointer(1200, 600);  // moving on the other half
  EXPECT_EQ(screen->wait_for_change(soon()), Change::none);
  paint.move_pointer(300, 300);
  EXPECT_EQ(screen->wait_for_change(soon()), Change::some);
  settle();
  // The moved pointer is drawn where it now is.
  std::vector<std::uint8_t> i420(640 * 720 * 3 / 2), bare(640 * 720 * 3 / 2);
  picture_to_i420(*screen, i420.data(), 640, 720);
  paint.move_pointer(1270, 710);
  ASSERT_TRUE(eventually([&] { return screen->wait_for_change(soon()) == Change::some; }));
  ASSERT_TRUE(screen->grab());
  picture_to_i420(*screen, bare.data(), 640, 720);
  EXPECT_NE(i420[300 * 640 + 302], bare[300 * 640 + 302]);
}

TEST(X11Capture, ScaledPicturesConvertBandByBandAsTheWholeScaledPictureWould) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  for (auto [w, h] : {std::pair{2560, 1440}, std::pair{3840, 2160}, std::pair{1365, 768}}) {
    Painter paint(w, h);
    paint.move_pointer(std::int16_t(w / 2), std::int16_t(h / 3));
    for (int i = 0; i < 12; ++i)
      paint.rect(std::int16_t(i * w / 13), std::int16_t(i * h / 17), std::uint16_t(w / 7 + i), std::uint16_t(h / 9),
                 Colour{std::uint8_t(i * 20), std::uint8_t(255 - i * 19), std::uint8_t(i * 7 + 30)});
    OutputSize out = fit_software(w, h);
    auto screen = open_screen_source();
    ASSERT_TRUE(screen->open(CaptureRect{0, 0, w, h}, out.width, out.height));
    ASSERT_TRUE(screen->grab());
    std::vector<std::uint8_t> banded(std::size_t(out.width) * out.height * 3 / 2), whole(banded.size());
    picture_to_i420(*screen, banded.data(), out.width, out.height);
    screen->draw_pointer();  // on the whole scaled picture
    bgra_to_i420_packed(screen->pixels(), screen->stride(), out.width, out.height, whole.data());
    EXPECT_TRUE(banded == whole) << w << "x" << h;
  }
}

// A scaled picture kept up to date from the rows each grab says it changed is the picture a
// whole conversion gives, through drawing on and off the monitor, the pointer moving over it and
// away; and a small change is not the whole picture.
TEST(X11Capture, ScaledPicturesUpdatedWhereTheyChangedMatchTheWholePicture) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(3200, 1440);
  paint.move_pointer(3190, 1430);
  // The left 2560 x 1440 is the monitor, sent at 1920 x 1080.
  const int w = 1920, h = 1080;
  auto screen = open_screen_source();
  ASSERT_TRUE(screen->open(CaptureRect{0, 0, 2560, 1440}, w, h));
  using Change = ScreenSource::Change;
  const std::size_t bytes = std::size_t(w) * h * 3 / 2;
  std::vector<std::uint8_t> kept(bytes), whole(bytes);
  std::vector<std::uint8_t> stale(h, 0);
  auto last_whole = std::chrono::steady_clock::now();
  ASSERT_TRUE(screen->grab());
  screen->mark_changed_rows(stale);
  EXPECT_EQ(std::count(stale.begin(), stale.end(), 1), h) << "the first grab changes everything";
  picture_to_i420(*screen, kept.data(), w, h, stale);

  struct Step {
    const char* name;
    std::function<void()> act;
    bool changes;  // whether the monitor's picture changes
  };
  const Step steps[] = {
      {"a rectangle near the top", [&] { paint.rect(300, 40, 200, 30, red); }, true},
      {"one across the bottom edge", [&] { paint.rect(1000, 1420, 900, 20, green); }, true},
      {"one on the other monitor", [&] { paint.rect(2700, 500, 300, 300, blue); }, false},
      {"the pointer onto the monitor", [&] { paint.move_pointer(1200, 700); }, true},
      {"two rectangles far apart",
       [&] {
         paint.rect(10, 200, 20, 20, white);
         paint.rect(2500, 1300, 40, 40, blue);
       },
       true},
      {"the pointer moving on it", [&] { paint.move_pointer(400, 1000); }, true},
      {"the pointer leaving it", [&] { paint.move_pointer(3100, 100); }, true},
  };
  for (const Step& step : steps) {
    step.act();
    if (step.changes)
      ASSERT_TRUE(eventually([&] {
        return screen->wait_for_change(std::chrono::steady_clock::now() + 100ms) == Change::some;
      })) << step.name;
    // Whatever is still on its way is taken by a second grab, as the stream's next picture would.
    for (int grab = 0; grab < 2; ++grab) {
      std::fill(stale.begin(), stale.end(), 0);
      const auto before = std::chrono::steady_clock::now();
      ASSERT_TRUE(screen->grab()) << step.name;
      const auto after = std::chrono::steady_clock::now();
      screen->mark_changed_rows(stale);
      const auto marked = std::count(stale.begin(), stale.end(), 1);
      // The whole rectangle is read again once a second whatever changed; before that a grab
      // reads and marks only the parts that changed.
      if (marked == h) {
        EXPECT_GE(after - last_whole, 1s) << step.name;
        last_whole = before;
      } else {
        EXPECT_LT(marked, h / 2) << step.name;
      }
      picture_to_i420(*screen, kept.data(), w, h, stale);
      // The same screen read afresh, whole, by a source of its own.
      auto fresh = open_screen_source();
      ASSERT_TRUE(fresh->open(CaptureRect{0, 0, 2560, 1440}, w, h));
      ASSERT_TRUE(fresh->grab());
      picture_to_i420(*fresh, whole.data(), w, h);
      ASSERT_TRUE(kept == whole) << step.name;
    }
  }
}

TEST(X11SoftwarePath, EncodesTheScreenDecodablyAndHonoursKeyFrameRequests) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1920, 1080);
  paint.move_pointer(1919, 1079);
  paint.rect(0, 0, 960, 540, red);
  paint.rect(960, 540, 960, 540, blue);
  paint.rect(960, 0, 960, 540, white);

  WatchedHub watched;
  auto& hub = watched.hub;
  auto& rx = watched.channel.second;
  auto& lines = watched.lines;
  WorkerDeps deps;
  deps.software_forced = [] { return true; };
  deps.frame_period = 10ms;
  deps.refresh_period = 10ms;  // the screen stands still: every picture is a refresh
  std::thread worker([&] { run_stream_worker(hub, 0, deps); });

  // Frames are only collected here and decoded afterwards, so the channel stays nearly empty and
  // the requested key frame cannot be pushed past the last frame read by a slow (loaded) reader.
  std::vector<EncodedFrame> frames;
  for (int n = 0; n < 30; ++n) {
    auto frame = rx.receive_for(60s);
    if (!frame) break;
    frames.push_back(*frame);
    if (n == 14) hub->keyframe_requested = true;
  }
  hub->stopped = true;
  worker.join();

  testing::H264Decoder decoder;
  const auto [idr, decoded] = decoder.decode_all(frames);

  ASSERT_EQ(idr.size(), 30u);
  EXPECT_EQ(decoded, 30);
  EXPECT_EQ(decoder.width, 1920);
  EXPECT_EQ(decoder.height, 1080);
  EXPECT_EQ(hub->geometry.get(), (GeometryRect{true, 0, 0, 1920, 1080}));
  EXPECT_EQ(lines, std::vector<std::string>{"소프트웨어 방식 시작 (최대 1920×1080, 30fps)"});
  // The first frame is an IDR, then none until the request, then exactly one (frames may have queued
  // up in the channel meanwhile, so which one is not fixed here).
  EXPECT_TRUE(idr[0]);
  for (int n = 1; n <= 14; ++n) EXPECT_FALSE(idr[n]) << n;
  EXPECT_EQ(std::count(idr.begin() + 15, idr.end(), true), 1);
  // Roughly the picture drawn (the last frames have settled): block centres' luma.
  auto y_at = [&](int px, int py) { return int(decoder.luma[std::size_t(py) * 1920 + px]); };
  EXPECT_NEAR(y_at(480, 270), luma_of(red.r, red.g, red.b), 12);
  EXPECT_NEAR(y_at(1440, 270), luma_of(white.r, white.g, white.b), 12);
  EXPECT_NEAR(y_at(1440, 810), luma_of(blue.r, blue.g, blue.b), 12);
  EXPECT_NEAR(y_at(480, 810), 16, 12);
}

TEST(WaylandSession, ToldByTheSessionTypeElseByACompositorSocket) {
  struct Case {
    std::string_view session_type, wayland_display;
    bool wayland;
  };
  for (const Case& c : {Case{"wayland", "wayland-0", true}, Case{"wayland", "", true},
                        Case{"x11", "", false}, Case{"x11", "wayland-1", false},  // a nested compositor
                        Case{"tty", "wayland-1", true}, Case{"", "wayland-0", true}, Case{"", "", false},
                        Case{"tty", "", false}})
    EXPECT_EQ(x11::is_wayland_session(c.session_type, c.wayland_display), c.wayland)
        << c.session_type << " / " << c.wayland_display;
}

// XWayland is an X server like this one: the host must say why it sends nothing rather than
// stream its black root window.
TEST(WaylandSession, AViewersRequestEndsWithTheCaptureFailureAndNoFrames) {
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  testing::Xvfb x(1280, 720, {"-br"});
  x.make_current();
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::unsetenv("TAMSVELO_SOFT");

  WatchedHub watched;
  auto& hub = watched.hub;
  auto& rx = watched.channel.second;
  auto& lines = watched.lines;
  std::thread worker([&] { run_stream_worker(hub, 0, WorkerDeps{}); });
  worker.join();  // ends by itself: nobody stops the hub
  ::unsetenv("XDG_SESSION_TYPE");

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GPU 캡처/인코더 사용 불가 (하드웨어 H.264 인코더 없음) → 소프트웨어 방식으로 전환",
                       "소프트웨어 방식 시작 (최대 1920×1080, 30fps)",
                       "화면 캡처 실패: Wayland 세션에서는 화면을 캡처할 수 없음 (X11 세션 필요)"}));
  EXPECT_FALSE(rx.try_receive());
}

long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Sessions as a host has them, one after another on a 1920x1080 screen: each starts a capture
// thread with its encoder and ends it. The resident size comes back to within 15 MB of what it
// was after the first session, however many follow (no allocator setting in the environment).
TEST(X11SoftwarePath, MemoryReturnsAfterEverySession) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's allocator holds freed memory in quarantine";
#endif
#endif
  if (!xvfb_or_skip()) GTEST_SKIP() << "Xvfb missing";
  Painter paint(1920, 1080);
  paint.rect(0, 0, 960, 540, red);
  auto session = [&](int n) {
    auto [tx, rx] = make_frame_channel();
    auto status = std::make_shared<const std::function<void(std::string)>>([](std::string) {});
    Subscription s = subscribe(7, tx, status);
    std::weak_ptr<Hub> hub = s.hub();
    // A few pictures, the screen changing under them.
    for (int i = 0; i < 4; ++i) {
      paint.rect(std::int16_t(100 + i * 20 + n), 600, 300, 300, Colour{std::uint8_t(i * 60), 90, std::uint8_t(n * 20)});
      ASSERT_TRUE(rx.receive_for(60s)) << "session " << n;
    }
    unsubscribe(s);
    // The capture thread holds the hub until it has ended.
    ASSERT_TRUE(eventually([&] { return hub.expired(); })) << "session " << n;
  };
  session(0);
  const long idle = resident_kb();
  long highest = idle;
  for (int n = 1; n <= 8; ++n) {
    session(n);
    highest = std::max(highest, resident_kb());
  }
  const long after = resident_kb();
  std::printf("resident after the first session %ld kB, after nine %ld kB, highest between %ld kB\n", idle,
              after, highest);
  EXPECT_LE(after - idle, 15 * 1024);
}

}  // namespace
}  // namespace tamsvelo
