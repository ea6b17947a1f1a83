// The real keyboard-hook process (the program with --kbd-hook) under a private X server, started
// by the supervisor: the grab follows focus and the list, keys come back as remote-key events.
//
// Xvfb's only source of synthetic keys is XTEST, which the hook passes over as this program's own
// injected input. The tests that need keys reported set TAMSVELO_KBD_HOOK_TEST_ACCEPT_XTEST=1,
// which makes the hook treat XTEST keys as typed ones; the pass-over itself is tested both as a
// unit (key_events_test) and here, without that variable.
#include <gtest/gtest.h>

#include <algorithm>

#include "hook_harness.hpp"
#include "kbd/capture_list.hpp"
#include "platform/linux/kbd/key_events.hpp"
#include "support/xvfb.hpp"
#include "x11_desk.hpp"

namespace tamsvelo {
namespace {

using namespace std::chrono_literals;
using testing::HookRecorder;
using testing::X11Desk;

constexpr std::uint8_t key_a = 30 + 8, key_b = 48 + 8, key_c = 46 + 8, right_ctrl = 97 + 8;

std::string key_payload(int sc, bool ext, bool up) {
  return remote_key_payload(static_cast<std::uint32_t>(sc), ext, up).dump();
}

class SupervisedHook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<testing::Xvfb>(640, 480);
    xvfb_->make_current();
    xvfb_children_ = testing::stray_children();
    before_ = {};
    desk_ = std::make_unique<X11Desk>();
  }
  void TearDown() override {
    if (supervisor_.joinable()) {
      supervisor_.request_stop();
      supervisor_.join();
    }
    ::unsetenv(x11::accept_xtest_test_variable);
    desk_.reset();
    EXPECT_EQ(testing::stray_children(xvfb_children_), std::vector<pid_t>{});
    EXPECT_EQ(testing::open_descriptors(), before_.descriptors);
    EXPECT_EQ(testing::thread_count(), before_.threads);
  }

  void start_hook(bool accept_xtest) {
    if (accept_xtest) ::setenv(x11::accept_xtest_test_variable, "1", 1);
    HookLaunch launch;
    launch.program = TAMSVELO_BIN;
    supervisor_ = std::jthread([this, launch](std::stop_token stop) {
      supervise_kbd_hook(capture_, launch, recorder_.sinks(), stop);
    });
    ASSERT_TRUE(recorder_.wait_for_log("키보드 훅 설치(도우미): 성공"));
  }

  std::vector<std::string> payloads_for(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& e : recorder_.events())
      if (e.label == label && e.name == "remote-key") out.push_back(e.payload);
    return out;
  }
  bool await_payloads(std::string_view label, std::size_t n) {
    return recorder_.wait_for([&](const auto&, const auto& events) {
      return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.label == label; }) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::vector<pid_t> xvfb_children_;
  testing::Resources before_;
  std::unique_ptr<X11Desk> desk_;
  KbdCapture capture_;
  HookRecorder recorder_;
  std::jthread supervisor_;
};

TEST_F(SupervisedHook, GrabFollowsFocusAndKeysReachTheirWindow) {
  start_hook(true);
  xcb_window_t viewer = desk_->window();
  xcb_window_t other = desk_->window();
  capture_.set_kbd_capture("view-1", viewer, true);

  desk_->focus(viewer);
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->key_presses_received();
  desk_->type(key_a);
  desk_->type(right_ctrl);
  ASSERT_TRUE(await_payloads("view-1", 4));
  EXPECT_EQ(payloads_for("view-1"), (std::vector<std::string>{key_payload(30, false, false), key_payload(30, false, true),
                                                              key_payload(29, true, false), key_payload(29, true, true)}));
  EXPECT_EQ(desk_->key_presses_received(), 0);  // the window itself saw none of them

  // Focus elsewhere: the keyboard is free again and keys are not captured.
  desk_->focus(other);
  ASSERT_TRUE(desk_->await_keyboard_taken(false));
  desk_->type(key_b);
  EXPECT_EQ(desk_->key_presses_received(), 1);
  // Back in the viewer: only the key typed now arrives; B never does.
  desk_->focus(viewer);
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->type(key_c);
  ASSERT_TRUE(await_payloads("view-1", 6));
  auto payloads = payloads_for("view-1");
  EXPECT_EQ(payloads[4], key_payload(46, false, false));
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), key_payload(48, false, false)), 0);

  // Capture switched off while in front: the grab goes at once.
  capture_.set_kbd_capture("view-1", std::nullopt, false);
  ASSERT_TRUE(desk_->await_keyboard_taken(false));
  desk_->key_presses_received();
  desk_->type(key_a);
  EXPECT_EQ(desk_->key_presses_received(), 1);
}

TEST_F(SupervisedHook, FocusInsideAWatchedWindowAndTheWindowManagersChoice) {
  start_hook(true);
  xcb_window_t viewer = desk_->window();
  xcb_window_t inner = desk_->window(viewer);
  xcb_window_t other = desk_->window();
  capture_.set_kbd_capture("view-9", viewer, true);

  desk_->focus(inner);  // a child of the watched window has the focus
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->type(key_a);
  ASSERT_TRUE(await_payloads("view-9", 2));

  // A window manager names another window as active: that counts, not the input focus.
  desk_->set_active_window(other);
  ASSERT_TRUE(desk_->await_keyboard_taken(false));
  desk_->set_active_window(viewer);
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->focus(other);  // the input focus alone does not move it while the property names viewer
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(desk_->keyboard_taken());
  desk_->set_active_window(XCB_NONE);  // no window manager any more: the input focus decides
  ASSERT_TRUE(desk_->await_keyboard_taken(false));
}

TEST_F(SupervisedHook, OwnInjectedKeysPassOver) {
  start_hook(false);
  xcb_window_t viewer = desk_->window();
  capture_.set_kbd_capture("view-1", viewer, true);
  desk_->focus(viewer);
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->type(key_a);
  desk_->type(right_ctrl);
  // Reported keys arrive within milliseconds (see the test above); these never do.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(payloads_for("view-1"), std::vector<std::string>{});
}

TEST_F(SupervisedHook, HookThatEndsIsStartedAgainWithTheList) {
  start_hook(true);
  xcb_window_t viewer = desk_->window();
  capture_.set_kbd_capture("view-1", viewer, true);
  desk_->focus(viewer);
  ASSERT_TRUE(desk_->await_keyboard_taken(true));

  // The hook's input closed under it (as when the program lets it go): it ends, the grab with it,
  // and the next hook takes over with the list it is handed at start.
  capture_.detach_hook();
  ASSERT_TRUE(recorder_.wait_for_log("키보드 도우미 종료 (1회째)"));
  ASSERT_TRUE(recorder_.wait_for_log("키보드 훅 설치(도우미): 성공", 2));
  ASSERT_TRUE(desk_->await_keyboard_taken(true));
  desk_->type(key_a);
  ASSERT_TRUE(await_payloads("view-1", 2));
}

}  // namespace
}  // namespace tamsvelo
