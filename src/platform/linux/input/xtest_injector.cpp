#include "platform/linux/input/xtest_injector.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/linux/x11_display.hpp"

namespace tamsvelo::x11 {
namespace {

std::int16_t to_coordinate(double v) {
  double r = std::round(v);  // nearest pixel, halves away from zero
  if (std::isnan(r)) return 0;
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace

int WheelCarry::clicks(std::int32_t amount) {
  carry_ += amount;
  std::int64_t n = carry_ / 120;  // toward zero: the remainder keeps the sign of the turn
  carry_ -= n * 120;
  return static_cast<int>(std::clamp<std::int64_t>(n, -max_clicks, max_clicks));
}

XTestInjector::XTestInjector() { connect(); }

XTestInjector::~XTestInjector() {
  if (!conn_) return;
  release_held();
  // The server drops requests still unread when a connection closes; a round trip makes sure the
  // last events (often a release) were handled.
  if (!xcb_connection_has_error(conn_))
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  xcb_disconnect(conn_);
}

bool XTestInjector::connect() {
  if (conn_ && !xcb_connection_has_error(conn_)) return true;
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
  held_keys_.reset();  // the server is gone: nothing is held on the next one
  held_buttons_.reset();
  x11::Display display = x11::connect_display();
  if (!display.conn || !display.screen) return false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(display.conn.get(), &xcb_test_id);
  if (!ext || !ext->present) return false;
  root_ = display.screen->root;
  conn_ = display.conn.release();
  return true;
}

void XTestInjector::release_held() {
  if (xcb_connection_has_error(conn_)) return;
  for (std::size_t k = 0; k < held_keys_.size(); ++k)
    if (held_keys_[k]) fake(XCB_KEY_RELEASE, static_cast<std::uint8_t>(k));
  for (std::size_t b = 1; b < held_buttons_.size(); ++b)
    if (held_buttons_[b]) fake(XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(b));
  held_keys_.reset();
  held_buttons_.reset();
}

void XTestInjector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(conn_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

void XTestInjector::click(std::uint8_t button, int times) {
  for (int i = 0; i < times; ++i) {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }
}

void XTestInjector::inject(const InputAction& action) {
  if (!connect()) return;
  std::visit(
      overloaded{
          [&](const PointerMove& m) {
            // Detail 0: absolute position on the root window.
            fake(XCB_MOTION_NOTIFY, 0, to_coordinate(m.x), to_coordinate(m.y));
          },
          [&](const ButtonAction& b) {
            std::uint8_t button = b.button == MouseButton::left ? 1 : b.button == MouseButton::middle ? 2 : 3;
            fake(b.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
            held_buttons_[button] = b.down;
          },
          [&](const WheelAction& w) {
            WheelCarry& carry = w.horizontal ? horizontal_ : vertical_;
            int n = carry.clicks(w.amount);
            if (w.horizontal)
              click(n > 0 ? 7 : 6, std::abs(n));
            else
              click(n > 0 ? 4 : 5, std::abs(n));
          },
          [&](const KeyAction& k) {
            auto code = keycode_from_scan(k.scan, k.extended);
            if (!code) return;
            fake(k.up ? XCB_KEY_RELEASE : XCB_KEY_PRESS, *code);
            held_keys_[*code] = !k.up;
          },
      },
      action);
  xcb_flush(conn_);
  // Errors for these requests would otherwise pile up unread.
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
}

}  // namespace tamsvelo::x11

namespace tamsvelo {
std::shared_ptr<InputInjector> make_input_injector() { return std::make_shared<x11::XTestInjector>(); }
}  // namespace tamsvelo
