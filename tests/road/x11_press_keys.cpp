// Types a key chord on the display named by DISPLAY through XTEST, as a user at that display
// would: the keys given as hexadecimal keysyms are pressed in order and released in reverse
// order ("0xffe9 0xff09" is Alt+Tab). With "--at X Y" first, the pointer moves there before, so
// that the window below it (the focus under PointerRoot) gets the keys. Exit code 1 when there is
// no display or a keysym has no key.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The first key code whose mapping holds `keysym`, or 0.
xcb_keycode_t keycode_of(xcb_connection_t* conn, xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr),
      &std::free);
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < per; ++i)
      if (syms[k * per + i] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + k);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    std::fputs("no X display\n", stderr);
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  int first = 1;
  if (argc > 3 && std::strcmp(argv[1], "--at") == 0) {
    const auto x = static_cast<std::int16_t>(std::atoi(argv[2]));
    const auto y = static_cast<std::int16_t>(std::atoi(argv[3]));
    xcb_test_fake_input(conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    first = 4;
  }
  std::vector<xcb_keycode_t> codes;
  for (int i = first; i < argc; ++i) {
    const xcb_keycode_t code = keycode_of(conn, static_cast<xcb_keysym_t>(std::strtoul(argv[i], nullptr, 16)));
    if (code == 0) {
      std::fprintf(stderr, "no key for keysym %s\n", argv[i]);
      xcb_disconnect(conn);
      return 1;
    }
    codes.push_back(code);
  }
  for (xcb_keycode_t code : codes) xcb_test_fake_input(conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    xcb_test_fake_input(conn, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // A round trip, so that every request has reached the server before the connection ends.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_disconnect(conn);
  return 0;
}
