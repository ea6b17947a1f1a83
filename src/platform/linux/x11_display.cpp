#include "platform/linux/x11_display.hpp"

namespace tamsvelo::x11 {

Display connect_display() {
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  // xcb_connect never returns null: a failed connection is an object in the error state.
  if (xcb_connection_has_error(conn.get())) return {};
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.rem ? it.data : nullptr;
  return Display{std::move(conn), screen};
}

}  // namespace tamsvelo::x11
