#include "platform/linux/x11_display.hpp"

#include <mutex>

namespace tamsvelo::x11 {

namespace {

// libXau keeps the authority file's name (HOME/.Xauthority when XAUTHORITY is unset) in one static
// buffer, which it frees and allocates anew whenever the name needs more room than it has: two
// threads connecting at once free the same small block twice or write into it after another freed
// it, and the heap is corrupt. A session opens displays from several threads at the same moment
// (its capture thread, its monitor list, its input), so connections are made one at a time.
std::mutex connect_mutex;

}  // namespace

Display connect_display() {
  int screen_number = 0;
  Connection conn;
  {
    std::lock_guard lock(connect_mutex);
    conn.reset(xcb_connect(nullptr, &screen_number));
  }
  // xcb_connect never returns null: a failed connection is an object in the error state.
  if (xcb_connection_has_error(conn.get())) return {};
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.rem ? it.data : nullptr;
  return Display{std::move(conn), screen};
}

}  // namespace tamsvelo::x11
