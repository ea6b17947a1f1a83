// Prints where the pointer of the display named by DISPLAY is, as "x y" on the root window, for
// end-to-end tests that check injected moves. With the argument "held" it prints instead what is
// held down: the pointer's button mask and the pressed key codes, as "<mask> <code>,<code>,..."
// ("-" for no key). Exit code 1 when there is no display.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    std::fputs("no X display\n", stderr);
    return 1;
  }
  const bool held = argc > 1 && std::strcmp(argv[1], "held") == 0;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
  int status = 1;
  if (reply && !held) {
    std::printf("%d %d\n", reply->root_x, reply->root_y);
    status = 0;
  } else if (reply) {
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (keymap) {
      std::string keys;
      for (int code = 0; code < 256; ++code)
        if (keymap->keys[code / 8] & (1 << (code % 8))) keys += (keys.empty() ? "" : ",") + std::to_string(code);
      std::printf("%u %s\n", reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3),
                  keys.empty() ? "-" : keys.c_str());
      std::free(keymap);
      status = 0;
    }
  }
  std::free(reply);
  xcb_disconnect(conn);
  return status;
}
