// The data channel's input reaching a real X server: moves read back with a pointer query, and
// buttons and keys received by a window of a client of our own.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "scripted_channel.hpp"
#include "stream/input/control_channel.hpp"
#include "support/xvfb.hpp"

namespace tamsvelo {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedChannel;
using testing::text;

// Upper bound for each wait below; a wait that runs out returns what it last saw, so a failing
// expectation prints the real state instead of hanging.
constexpr auto patience = 20s;

// Owns an xcb reply, which xcb allocates with malloc; an empty pointer stands for a failed query.
template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

// Type is the response type without the send-event bit; detail is the keycode or the button
// number.
struct SeenEvent {
  std::uint8_t type;
  std::uint8_t detail;
  bool operator==(const SeenEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
  return os << "{type " << int(e.type) << ", detail " << int(e.detail) << "}";
}

// A client with a focused window that records the key and button events it receives.
class RecordingClient {
 public:
  // Opens its own connection, so its queries and events never share a queue with the code under
  // test.
  RecordingClient(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X connection");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    // Values go in the order of their mask bits: background, override-redirect (the window stays
    // exactly at x, y), then the event mask that await_events relies on.
    std::uint32_t values[] = {screen->black_pixel, 1,
                              XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                  XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // The map must come before the focus request, because X refuses focus to a window that is not
    // viewable.
    xcb_map_window(conn_, window_);
    auto focus = xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // The check flushes the queue and waits for the reply, so the window exists and is focused
    // before the constructor returns; a refusal throws rather than leaving key tests to receive
    // nothing.
    if (auto* err = xcb_request_check(conn_, focus)) {
      std::free(err);
      throw std::runtime_error("focus refused");
    }
  }
  ~RecordingClient() { xcb_disconnect(conn_); }

  std::pair<int, int> pointer() {
    XReply<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr), &std::free);
    return r ? std::pair<int, int>{r->root_x, r->root_y} : std::pair<int, int>{-1, -1};
  }

  // Whether the key is down and which of buttons 1 to 5 are, as the server sees them now.
  std::pair<bool, std::uint16_t> held(std::uint8_t keycode) {
    // The keymap has one bit per keycode, at bit keycode % 8 of byte keycode / 8: keycode 50 is
    // bit 2 of byte 6. The mask 0xFFFF returned on failure equals no masked state, so an await
    // keeps polling.
    XReply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr),
                                          &std::free);
    XReply<xcb_query_pointer_reply_t> ptr(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr), &std::free);
    if (!keys || !ptr) return {false, 0xFFFF};
    return {
        ((keys->keys[keycode / 8] >> (keycode % 8)) & 1) != 0,
        static_cast<std::uint16_t>(ptr->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 |
                                                XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5))};
  }

  // Polls every 10 ms until the state equals wanted or patience runs out; poll with no descriptors
  // serves only as a sleep.
  std::pair<bool, std::uint16_t> await_held(std::uint8_t keycode, std::pair<bool, std::uint16_t> wanted) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    auto now = held(keycode);
    while (now != wanted && std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 10);
      now = held(keycode);
    }
    return now;
  }

  // Waits (bounded) until the pointer is at the point; returns where it last was.
  std::pair<int, int> await_pointer(int x, int y) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    auto at = pointer();
    while (at != std::pair<int, int>{x, y} && std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 10);
      at = pointer();
    }
    return at;
  }

  // Collects key and button events until `count` have arrived or time runs out.
  std::vector<SeenEvent> await_events(std::size_t count) {
    // Drains every queued event before it checks the count, then sleeps up to 50 ms on the
    // connection's descriptor, so it wakes as soon as more data arrives.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (seen_.size() < count && std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        // The top bit marks events sent with SendEvent. Types 2 to 5 are key and button press and
        // release, and they share their layout up to detail, so the key press cast also reads the
        // button.
        std::uint8_t type = e->response_type & 0x7F;
        if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE)
          seen_.push_back({type, reinterpret_cast<xcb_key_press_event_t*>(e)->detail});
        std::free(e);
      }
      // Extra events drained in the same pass stay in the result, so a surplus fails the
      // comparison.
      if (seen_.size() >= count) break;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return seen_;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  // Every event recorded since construction; each await_events call adds to it and returns all of
  // it.
  std::vector<SeenEvent> seen_;
};

// A private 3200 x 1080 desktop with monitor A (1920 x 1080 at the origin) and monitor B
// (1280 x 1024 at 1920, 0); B is defined first so only sorting puts it second.
class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb not installed";
    x_ = std::make_unique<testing::Xvfb>(3200, 1080);
    x_->make_current();
    // The geometry reads width/millimetres x height/millimetres + x + y; B is added with no
    // output, A on the screen's output.
    ASSERT_EQ(x_->run("xrandr --setmonitor B 1280/340x1024/270+1920+0 none >/dev/null 2>&1"), 0);
    ASSERT_EQ(x_->run("xrandr --setmonitor A 1920/510x1080/290+0+0 screen >/dev/null 2>&1"), 0);
    auto monitors = list_monitors();
    ASSERT_EQ(monitors.size(), 2u);
  }

  // Each call makes a new channel, so channel_->sent holds only the last run's messages, while
  // stop_, choice_ and geometry_ carry over; check steps run inside the task, between their
  // neighbouring events.
  void run(std::vector<ScriptedChannel::Step> steps) {
    channel_ = std::make_shared<ScriptedChannel>(std::move(steps));
    testing::run_task(control_channel_task(channel_, stop_, choice_, geometry_));
  }

  std::unique_ptr<testing::Xvfb> x_;
  std::shared_ptr<ScriptedChannel> channel_;
  StopFlag stop_ = make_stop_flag();
  MonitorChoice choice_ = make_monitor_choice();
  std::shared_ptr<CaptureGeometry> geometry_ = std::make_shared<CaptureGeometry>();
};

TEST_F(XTestInjection, MovesLandOnTheStreamedMonitor) {
  RecordingClient client(0, 0, 10, 10);
  struct Case {
    GeometryRect monitor;
    double x, y;
    int px, py;
  };
  const GeometryRect a{true, 0, 0, 1920, 1080};
  const GeometryRect b{true, 1920, 0, 1280, 1024};
  // Expected points are left + round(f × (w − 1)) with f held to 0..1. On B, 0.5 gives 1920 +
  // 639.5 and 511.5, so 2560, 512; −3 and 7 end at 1920 and 1023. On A, 0.25 × 1919 = 479.75
  // becomes 480.
  const Case cases[] = {
      {b, 0.5, 0.5, 2560, 512},  // 2559.5, 511.5 round away from zero
      {b, 1, 1, 3199, 1023},     {b, 0, 0, 1920, 0},     {b, -3, 7, 1920, 1023},
      {a, 0.25, 0.75, 480, 809}, {a, 1, 0.5, 1919, 540},
  };
  std::vector<ScriptedChannel::Step> steps;
  for (const auto& c : cases) {
    // Sets the rectangle just before its move, so each move maps onto that case's monitor.
    steps.push_back(std::function<void()>([&, c] { geometry_->set(c.monitor); }));
    steps.push_back(text(nlohmann::json{{"t", "mm"}, {"x", c.x}, {"y", c.y}}.dump()));
    steps.push_back(std::function<void()>([&, c] {
      EXPECT_EQ(client.await_pointer(c.px, c.py), (std::pair<int, int>{c.px, c.py}))
          << "monitor x " << c.monitor.x << " at " << c.x << ", " << c.y;
    }));
  }
  run(std::move(steps));
}

TEST_F(XTestInjection, ButtonsWheelAndKeysReachTheFocusedWindow) {
  RecordingClient client(100, 100, 400, 300);
  geometry_->set(GeometryRect{true, 0, 0, 1920, 1080});
  // Browser buttons 0 and 2 arrive as X buttons 1 and 3, one wheel click down as 5 and left as 6.
  // KeyA, ArrowUp and extended scan code 29 (ControlRight) are keycodes 38, 111 and 105; Pause has
  // no key table entry, so it must add nothing.
  const std::vector<SeenEvent> expected = {
      {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3},
      {XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5}, {XCB_BUTTON_PRESS, 6}, {XCB_BUTTON_RELEASE, 6},
      {XCB_KEY_PRESS, 38},   {XCB_KEY_RELEASE, 38},   {XCB_KEY_PRESS, 111},  {XCB_KEY_RELEASE, 111},
      {XCB_KEY_PRESS, 105},  {XCB_KEY_RELEASE, 105},
  };
  // The move's fractions are 300 / 1919 and 250 / 1079 of monitor A.
  run({
      text(R"({"t":"mm","x":0.15633142261594580,"y":0.23169601482854496})"),  // (300, 250)
      std::function<void()>([&] {
        // A failing ASSERT here leaves only this lambda; the script goes on.
        ASSERT_EQ(client.await_pointer(300, 250), (std::pair<int, int>{300, 250}));
      }),
      text(R"({"t":"md","b":0})"),
      text(R"({"t":"mu","b":0})"),
      text(R"({"t":"md","b":2})"),
      text(R"({"t":"mu","b":2})"),
      text(R"({"t":"wh","dy":40})"),    // -48 units: no click yet
      text(R"({"t":"wh","dy":80})"),    // -144 in all: one click down
      text(R"({"t":"wh","dx":-100})"),  // one click left
      text(R"({"t":"kd","c":"KeyA"})"),
      text(R"({"t":"ku","c":"KeyA"})"),
      text(R"({"t":"kd","c":"ArrowUp"})"),
      text(R"({"t":"ku","c":"ArrowUp"})"),
      text(R"({"t":"sk","sc":29,"ext":true})"),
      text(R"({"t":"sk","sc":29,"ext":true,"up":true})"),
      text(R"({"t":"kd","c":"Pause"})"),
  });
  // Read only after the task has ended: its last events must not be lost with its connection.
  EXPECT_EQ(client.await_events(expected.size()), expected);
}

TEST_F(XTestInjection, NothingReachesTheDesktopWhileGeometryIsInactive) {
  RecordingClient client(0, 0, 1920, 1080);
  // Geometry starts inactive; 1600, 540 is the centre of the 3200 x 1080 screen. The move, click
  // and KeyA before the rectangle is set must all be dropped, so only KeyB (keycode 56) arrives.
  run({
      std::function<void()>([&] {
        ASSERT_EQ(client.await_pointer(1600, 540), (std::pair<int, int>{1600, 540}));
      }),
      text(R"({"t":"mm","x":0,"y":0})"),
      text(R"({"t":"md","b":0})"),
      text(R"({"t":"kd","c":"KeyA"})"),
      // A marker that does get through once the rectangle is known.
      std::function<void()>([&] {
        geometry_->set(GeometryRect{true, 0, 0, 1920, 1080});
      }),
      text(R"({"t":"kd","c":"KeyB"})"),
      text(R"({"t":"ku","c":"KeyB"})"),
  });
  EXPECT_EQ(client.await_events(2), (std::vector<SeenEvent>{{XCB_KEY_PRESS, 56}, {XCB_KEY_RELEASE, 56}}));
  // An unchanged pointer shows the move to 0, 0 was dropped, not applied late.
  EXPECT_EQ(client.pointer(), (std::pair<int, int>{1600, 540}));
}

// X repeats a held key on its own, so what a viewer leaves held must not outlive its channel.
TEST_F(XTestInjection, WhatIsHeldIsReleasedWhenTheChannelEnds) {
  RecordingClient client(0, 0, 100, 100);
  geometry_->set(GeometryRect{true, 0, 0, 1920, 1080});
  constexpr std::uint8_t shift = 50;
  // Only button 3 stays down, because button 1 was pressed and released.
  const std::pair<bool, std::uint16_t> pressed{true, XCB_BUTTON_MASK_3};
  const std::pair<bool, std::uint16_t> released{false, 0};
  run({
      text(R"({"t":"kd","c":"ShiftLeft"})"),
      text(R"({"t":"md","b":2})"),
      text(R"({"t":"md","b":0})"),
      text(R"({"t":"mu","b":0})"),
      std::function<void()>([&] { EXPECT_EQ(client.await_held(shift, pressed), pressed); }),
  });
  // The channel has ended with shift and button 3 down; the task must have released both.
  EXPECT_EQ(client.await_held(shift, released), released);
}

TEST_F(XTestInjection, MonitorsMessageListsBothMonitors) {
  // On opening, the first run reports monitor 0 as current and then answers the choice of 1. The
  // second run, on a new channel, reports 1 because choice_ outlives the channel.
  run({DataChannelOpened{}, text(R"({"t":"mon","i":1})")});
  auto first = channel_->sent;
  run({DataChannelOpened{}});
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(channel_->sent.size(), 1u);
  // nlohmann::json dumps keys in sorted order, so i comes before t.
  EXPECT_EQ(first[1], R"({"i":1,"t":"cur"})");

  for (auto [sent, cur] : {std::pair{first[0], 0}, std::pair{channel_->sent[0], 1}}) {
    auto msg = nlohmann::json::parse(sent);
    EXPECT_EQ(msg["t"], "monitors");
    EXPECT_EQ(msg["cur"], cur);
    ASSERT_EQ(msg["list"].size(), 2u);
    auto strip = [](nlohmann::json m) {
      // rfind from position 0 tests the prefix; the name is then erased so the rest compares
      // exactly.
      EXPECT_EQ(m["name"].get<std::string>().rfind("모니터 ", 0), 0u);
      m.erase("name");
      return m;
    };
    // B was defined first but is listed second, and A, at the origin, is primary.
    EXPECT_EQ(strip(msg["list"][0]),
              (nlohmann::json{{"i", 0}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"primary", true}}));
    EXPECT_EQ(
        strip(msg["list"][1]),
        (nlohmann::json{{"i", 1}, {"x", 1920}, {"y", 0}, {"w", 1280}, {"h", 1024}, {"primary", false}}));
  }
}

}  // namespace
}  // namespace tamsvelo
