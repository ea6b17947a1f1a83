#pragma once
// A client of the tests' private X server standing in for the user: windows to focus, a window
// manager's _NET_ACTIVE_WINDOW, keys typed through XTEST, and a look at whether another client
// holds the keyboard.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tamsvelo::testing {

class X11Desk {
 public:
  X11Desk() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X connection");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen_->root;
    net_active_window_ = atom("_NET_ACTIVE_WINDOW");
  }
  ~X11Desk() { xcb_disconnect(conn_); }
  X11Desk(const X11Desk&) = delete;
  X11Desk& operator=(const X11Desk&) = delete;

  xcb_window_t root() const { return root_; }

  // A mapped window that records the keys it receives.
  xcb_window_t window(xcb_window_t parent = XCB_NONE) {
    xcb_window_t w = xcb_generate_id(conn_);
    std::uint32_t values[] = {screen_->black_pixel, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent ? parent : root_, 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, w);
    sync();
    return w;
  }

  void focus(xcb_window_t w) {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  // What a window manager announces; XCB_NONE removes the property.
  void set_active_window(xcb_window_t w) {
    if (w == XCB_NONE) {
      xcb_delete_property(conn_, root_, net_active_window_);
    } else {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, net_active_window_, XCB_ATOM_WINDOW, 32, 1, &w);
    }
    sync();
  }

  // Presses and releases an X key through XTEST.
  void type(std::uint8_t keycode) {
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }

  // Whether another client holds the keyboard: a grab of our own is refused then.
  bool keyboard_taken() {
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> r(
        xcb_grab_keyboard_reply(conn_,
                                xcb_grab_keyboard(conn_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                  XCB_GRAB_MODE_ASYNC),
                                nullptr),
        &std::free);
    if (!r) throw std::runtime_error("grab query failed");
    if (r->status == XCB_GRAB_STATUS_SUCCESS) {
      xcb_ungrab_keyboard(conn_, XCB_CURRENT_TIME);
      sync();
      return false;
    }
    return r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
  }

  bool await_keyboard_taken(bool taken, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (keyboard_taken() == taken) return true;
    return false;
  }

  // Key presses our windows received since the last call.
  int key_presses_received() {
    sync();
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if ((e->response_type & 0x7F) == XCB_KEY_PRESS) ++n;
      std::free(e);
    }
    return n;
  }

 private:
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr), &std::free);
    return r ? r->atom : XCB_ATOM_NONE;
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_window_t root_;
  xcb_atom_t net_active_window_;
};

}  // namespace tamsvelo::testing
