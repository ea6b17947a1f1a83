// The Windows layer against the desktop Wine draws on an X server: the monitor list, GDI capture of
// a known picture, the software path encoding it, the hardware pipeline failing set-up with its
// texts, and SendInput landing where it should.
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/windows/message_pump.hpp"
#include "platform/platform.hpp"
#include "platform/windows/dxgi_outputs.hpp"
#include "stream/capture/h264_decoder.hpp"
#include "stream/capture/h264_inspect.hpp"
#include "stream/capture/stream_worker.hpp"
#include "stream/convert/bgra_to_i420.hpp"
#include "stream/hub/hub.hpp"
#include "stream/monitors.hpp"
#include "support/watched_hub.hpp"

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour red{255, 0, 0};
constexpr Colour white{255, 255, 255};
constexpr Colour blue{0, 0, 255};
constexpr Colour green{0, 255, 0};

using testing::pump;
using testing::WatchedHub;

// Solid top-most windows, which Wine draws on the X server's screen; destroyed with the painter.
class Painter {
 public:
  ~Painter() {
    for (HWND w : windows_) DestroyWindow(w);
    for (HBRUSH b : brushes_) DeleteObject(b);
    pump(50ms);
  }
  HWND rect(int x, int y, int w, int h, Colour c) {
    HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
    brushes_.push_back(brush);
    // A class name of its own per window: a second registration of a name would fail and leave
    // the first class, whose brush is gone, in use.
    static int classes = 0;
    const std::wstring name = L"tamsvelo-test-paint-" + std::to_wstring(++classes);
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = brush;
    cls.lpszClassName = name.c_str();
    RegisterClassW(&cls);
    HWND win = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name.c_str(), L"", WS_POPUP | WS_VISIBLE, x, y, w,
                               h, nullptr, nullptr, cls.hInstance, nullptr);
    windows_.push_back(win);
    UpdateWindow(win);
    return win;
  }

 private:
  std::vector<HWND> windows_;
  std::vector<HBRUSH> brushes_;
};

std::array<std::uint8_t, 3> pixel_at(const ScreenSource& s, int x, int y) {
  const std::uint8_t* p = s.pixels() + std::size_t(y) * s.stride() + std::size_t(x) * 4;
  return {p[2], p[1], p[0]};
}

bool close_to(std::array<std::uint8_t, 3> px, Colour c, int tolerance) {
  return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
         std::abs(px[2] - c.b) <= tolerance;
}

TEST(WindowsMonitors, ListFollowsTheDesktop) {
  auto outputs = enumerate_desktop_outputs();
  ASSERT_TRUE(outputs) << outputs.error();
  const std::vector<MonitorInfo> list = list_monitors();
  // Where DXGI reports no output the list is empty and callers use the screen metrics; where it
  // does, every monitor is named by its display number and exactly the one at 0,0 is primary.
  ASSERT_EQ(list.size(), outputs->size());
  int primaries = 0;
  for (const auto& m : list) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.name.starts_with("모니터 "));
    EXPECT_GT(m.width, 0);
    EXPECT_GT(m.height, 0);
    EXPECT_EQ(m.primary, m.x == 0 && m.y == 0);
    if (m.primary) {
      ++primaries;
      EXPECT_EQ(m.width, GetSystemMetrics(SM_CXSCREEN));
      EXPECT_EQ(m.height, GetSystemMetrics(SM_CYSCREEN));
    }
  }
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_TRUE(list[i - 1].x < list[i].x || (list[i - 1].x == list[i].x && list[i - 1].y <= list[i].y));
  if (!list.empty()) {
    EXPECT_EQ(primaries, 1);
  }
}

// What every fake DXGI object answers as a COM object living on the test's stack: no reference
// counting, no other interface, no private data, no parent.
template <class Interface>
class FakeDxgiObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }
};

// One adapter whose description cannot be read: the call answers `desc_result`. Only what the
// enumeration calls answers.
class FakeAdapter final : public FakeDxgiObject<IDXGIAdapter1> {
 public:
  explicit FakeAdapter(HRESULT desc_result) : desc_result_(desc_result) {}
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput**) override { return DXGI_ERROR_NOT_FOUND; }
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC*) override { return desc_result_; }
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1*) override { return desc_result_; }

 private:
  HRESULT desc_result_;
};

class FakeFactory final : public FakeDxgiObject<IDXGIFactory1> {
 public:
  explicit FakeFactory(IDXGIAdapter1* adapter) : adapter_(adapter) {}
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT, IDXGIAdapter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter(HMODULE, IDXGIAdapter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
    *out = index == 0 ? adapter_ : nullptr;
    return index == 0 ? S_OK : DXGI_ERROR_NOT_FOUND;
  }
  WINBOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }

 private:
  IDXGIAdapter1* adapter_;
};

// The capture worker retries a set-up refusing an argument; the monitor enumeration is part of it.
TEST(WindowsMonitors, AnEnumerationCallRefusingAnArgumentHasTheRetriedKind) {
  for (auto [hr, kind] : {std::pair{E_INVALIDARG, FailureKind::invalid_argument}, std::pair{E_FAIL, FailureKind::other}}) {
    FakeAdapter adapter(hr);
    FakeFactory factory(&adapter);
    auto outputs = windows::enumerate_outputs(factory);
    ASSERT_FALSE(outputs);
    EXPECT_EQ(outputs.kind(), kind) << outputs.error();
    char code[16];
    std::snprintf(code, sizeof code, "(0x%08lX)", static_cast<unsigned long>(hr));
    EXPECT_TRUE(outputs.error().ends_with(code)) << outputs.error();
  }
}

TEST(WindowsCapture, CopiesAndScalesTheScreen) {
  Painter paint;
  paint.rect(0, 0, 960, 540, red);
  paint.rect(960, 0, 960, 540, white);
  paint.rect(960, 540, 960, 540, blue);
  paint.rect(100, 700, 200, 200, green);
  pump(300ms);

  auto screen = open_screen_source();
  EXPECT_EQ(screen->screen_size(), std::make_pair(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
  ASSERT_EQ(screen->screen_size(), std::make_pair(1920, 1080)) << "the session's Xvfb is 1920x1080";
  ASSERT_TRUE(screen->open({0, 0, 1920, 1080}, 1920, 1080));
  ASSERT_TRUE(screen->grab());
  EXPECT_EQ(screen->stride(), 1920u * 4);
  EXPECT_TRUE(close_to(pixel_at(*screen, 10, 10), red, 0));
  EXPECT_TRUE(close_to(pixel_at(*screen, 959, 539), red, 0));
  EXPECT_TRUE(close_to(pixel_at(*screen, 960, 0), white, 0));
  EXPECT_TRUE(close_to(pixel_at(*screen, 1919, 1079), blue, 0)) << "bottom row read as the top one";
  EXPECT_TRUE(close_to(pixel_at(*screen, 200, 800), green, 0));

  // A part of the screen, halved: HALFTONE keeps the colours of solid areas.
  auto half = open_screen_source();
  ASSERT_TRUE(half->open({960, 0, 960, 1080}, 480, 540));
  ASSERT_TRUE(half->grab());
  EXPECT_TRUE(close_to(pixel_at(*half, 240, 100), white, 8));
  EXPECT_TRUE(close_to(pixel_at(*half, 240, 400), blue, 8));
  EXPECT_TRUE(close_to(pixel_at(*half, 2, 2), white, 8));

  // The whole screen's source resized while open: pictures of the new size, stretched, and copied
  // unscaled again once back at the screen's own size.
  for (auto [w, h] : {std::pair{960, 540}, std::pair{480, 270}, std::pair{1920, 1080}}) {
    ASSERT_TRUE(screen->resize(w, h));
    ASSERT_TRUE(screen->grab());
    EXPECT_EQ(screen->stride(), std::size_t(w) * 4);
    EXPECT_TRUE(close_to(pixel_at(*screen, w / 4, h / 4), red, 8)) << w;
    EXPECT_TRUE(close_to(pixel_at(*screen, w * 3 / 4, h / 4), white, 8)) << w;
    EXPECT_TRUE(close_to(pixel_at(*screen, w * 3 / 4, h * 3 / 4), blue, 8)) << w;
    EXPECT_TRUE(close_to(pixel_at(*screen, w - 1, h - 1), blue, 8)) << w;
  }
}

TEST(WindowsCapture, HardwarePipelineFailsSetUpWithTheCallsText) {
  WatchedHub watched;
  auto& hub = watched.hub;
  PipelineOutcome outcome = run_hub_hardware_pipeline(0, hub);
  // Wine has no desktop duplication (or, past it, no video processor or hardware encoder): a
  // set-up failure, never a restartable one, worded as "<message> (0xXXXXXXXX)".
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->kind, FailureKind::restartable);
  // Either "<message> (0xXXXXXXXX)" or, where the system has no message, the code alone.
  std::string text = outcome->text;
  const bool with_message = text.ends_with(")");
  if (with_message) text.pop_back();
  ASSERT_GE(text.size(), 10u) << outcome->text;
  const std::string code = text.substr(text.size() - 10);
  EXPECT_TRUE(code.starts_with("0x")) << outcome->text;
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << outcome->text;
  if (with_message) {
    EXPECT_TRUE(text.ends_with(" (" + code)) << outcome->text;
    EXPECT_GT(text.size(), 12u) << "parentheses without a message";
  } else {
    EXPECT_EQ(text, code);
  }
  EXPECT_TRUE(watched.lines.empty()) << "no ready line after a failed set-up";
  EXPECT_FALSE(hub->geometry.get().active) << "geometry is written only once set-up has passed";
}

TEST(WindowsCapture, WorkerFallsBackToGdiAndEncodesThePicture) {
  Painter paint;
  paint.rect(0, 0, 960, 540, red);
  paint.rect(960, 0, 960, 540, white);
  paint.rect(960, 540, 960, 540, blue);
  paint.rect(0, 540, 960, 540, Colour{0, 0, 0});
  pump(300ms);

  WatchedHub watched;
  auto& hub = watched.hub;
  auto& rx = watched.channel.second;
  WorkerDeps deps;
  deps.software_forced = [] { return false; };
  deps.frame_period = 10ms;
  std::thread worker([&] { run_stream_worker(hub, 0, deps); });

  // Frames queue without bound, so the worker may be some frames past the one after which the key
  // frame is asked for: its IDR is looked for among the frames that follow, up to the encoder's own
  // periodic one (frame 60), and 14 more frames after it show that it stays the only one.
  constexpr std::size_t asked_after = 14, periodic_idr = 60, quiet_after = 14;
  std::vector<EncodedFrame> frames;
  std::optional<std::size_t> answered;
  while (frames.size() < periodic_idr) {
    auto frame = rx.receive_for(60s);
    if (!frame) break;
    frames.push_back(*frame);
    const std::size_t n = frames.size() - 1;
    if (n == asked_after) hub->keyframe_requested = true;
    if (n > asked_after && !answered && testing::is_idr(frame->bytes())) answered = n;
    if (answered && n == *answered + quiet_after) break;
  }
  hub->stopped = true;
  worker.join();

  std::vector<std::string> lines;
  {
    std::lock_guard lock(watched.mutex);
    lines = watched.lines;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("GPU 캡처/인코더 사용 불가 (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") → 소프트웨어 방식으로 전환")) << lines[0];
  EXPECT_NE(lines[0].find("0x"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "소프트웨어 방식 시작 (최대 1920×1080, 30fps)");
  EXPECT_EQ(hub->geometry.get(), (GeometryRect{true, 0, 0, 1920, 1080}));

  testing::H264Decoder decoder;
  const auto [idr, decoded] = decoder.decode_all(frames);
  ASSERT_TRUE(answered) << "no IDR in the " << frames.size() << " frames after the key-frame request";
  ASSERT_EQ(frames.size(), *answered + quiet_after + 1);
  EXPECT_EQ(decoded, static_cast<int>(frames.size()));
  EXPECT_EQ(decoder.width, 1920);
  EXPECT_EQ(decoder.height, 1080);
  EXPECT_TRUE(idr[0]);
  for (std::size_t n = 1; n <= asked_after; ++n) EXPECT_FALSE(idr[n]) << n;
  EXPECT_EQ(std::count(idr.begin() + asked_after + 1, idr.end(), true), 1) << "one IDR for the key-frame request";
  EXPECT_NEAR(decoder.luma_at(480, 270), luma_of(red.r, red.g, red.b), 12);
  EXPECT_NEAR(decoder.luma_at(1440, 270), luma_of(white.r, white.g, white.b), 12);
  EXPECT_NEAR(decoder.luma_at(1440, 810), luma_of(blue.r, blue.g, blue.b), 12);
  EXPECT_NEAR(decoder.luma_at(480, 810), 16, 12);
}

TEST(WindowsInput, PointerLandsWhereAsked) {
  auto injector = make_input_injector();
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(w, 1);
  struct Case {
    double x, y;
    LONG want_x, want_y;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {double(w - 1), double(h - 1), w - 1, h - 1},
      {123, 456, 123, 456},
      {1000.4, 700.6, 1000, 701},
      {double(w) / 2, double(h) / 2, w / 2, h / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    injector->inject(PointerMove{c.x, c.y});
    // Read at once: Wine moves it back to the X server's pointer soon after.
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_LE(std::abs(p.x - c.want_x), 1);
    EXPECT_LE(std::abs(p.y - c.want_y), 1);
  }
}

// Records the input messages a window receives.
struct InputLog {
  std::vector<UINT> messages;
  std::vector<LPARAM> params;
  std::vector<WPARAM> wparams;
};
InputLog* input_log = nullptr;

LRESULT CALLBACK recording_proc(HWND win, UINT msg, WPARAM wp, LPARAM lp) {
  if (input_log && ((msg >= WM_KEYFIRST && msg <= WM_KEYLAST) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST))) {
    input_log->messages.push_back(msg);
    input_log->params.push_back(lp);
    input_log->wparams.push_back(wp);
  }
  return DefWindowProcW(win, msg, wp, lp);
}

TEST(WindowsInput, ButtonsWheelAndKeysReachTheWindowUnderThePointer) {
  InputLog log;
  input_log = &log;
  WNDCLASSW cls{};
  cls.lpfnWndProc = recording_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  cls.lpszClassName = L"tamsvelo-test-input";
  RegisterClassW(&cls);
  HWND win = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 200, 200, 400, 300,
                             nullptr, nullptr, cls.hInstance, nullptr);
  ASSERT_TRUE(win);
  SetForegroundWindow(win);
  SetFocus(win);
  pump(200ms);
  log = {};

  auto injector = make_input_injector();
  auto find = [&](UINT msg) { return std::find(log.messages.begin(), log.messages.end(), msg) != log.messages.end(); };
  bool delivered = false;
  for (int attempt = 0; attempt < 20 && !delivered; ++attempt) {
    injector->inject(PointerMove{300, 300});
    injector->inject(ButtonAction{MouseButton::left, true});
    injector->inject(ButtonAction{MouseButton::left, false});
    injector->inject(ButtonAction{MouseButton::right, true});
    injector->inject(ButtonAction{MouseButton::right, false});
    injector->inject(WheelAction{false, -240});
    injector->inject(KeyAction{30, false, false});  // A
    injector->inject(KeyAction{30, false, true});
    pump(100ms);
    delivered = find(WM_LBUTTONUP) && find(WM_RBUTTONUP) && find(WM_KEYUP);
  }
  input_log = nullptr;
  DestroyWindow(win);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(find(WM_LBUTTONDOWN));
  EXPECT_TRUE(find(WM_RBUTTONDOWN));
  // A turn towards the user: 2 notches down, as a negative delta.
  auto wheel = std::find(log.messages.begin(), log.messages.end(), WM_MOUSEWHEEL);
  ASSERT_NE(wheel, log.messages.end());
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(log.wparams[wheel - log.messages.begin()]), -240);
  // The key arrives by its scan code.
  auto key = std::find(log.messages.begin(), log.messages.end(), WM_KEYDOWN);
  ASSERT_NE(key, log.messages.end());
  const std::size_t at = key - log.messages.begin();
  EXPECT_EQ((log.params[at] >> 16) & 0xFF, 30);
}

}  // namespace
}  // namespace tamsvelo
