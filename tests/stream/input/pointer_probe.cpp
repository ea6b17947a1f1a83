// Prints where the pointer of the display named by DISPLAY is, as "x y" on the root window, for
// end-to-end tests that check injected moves. Exit code 1 when there is no display.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

int main() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    std::fputs("no X display\n", stderr);
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
  int status = 1;
  if (reply) {
    std::printf("%d %d\n", reply->root_x, reply->root_y);
    std::free(reply);
    status = 0;
  }
  xcb_disconnect(conn);
  return status;
}
