// Monitors on X11 come from RandR's monitor list (what xrandr --listmonitors shows, including
// monitors defined with --setmonitor). Each is named "모니터 " and its position in that list,
// counted from 1, as display numbers are on other platforms.
#include <xcb/randr.h>

#include "platform/linux/x11_display.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {

Result<std::vector<DesktopOutput>> enumerate_desktop_outputs() {
  x11::Display display = x11::connect_display();
  if (!display.conn) return fail("X 디스플레이에 연결할 수 없음");
  if (!display.screen) return fail("X 화면 없음");
  xcb_connection_t* raw = display.conn.get();
  xcb_screen_t* screen = display.screen;

  std::vector<DesktopOutput> outputs;
  auto cookie = xcb_randr_get_monitors(raw, screen->root, 1);
  x11::Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(raw, cookie, nullptr));
  if (reply) {
    int n = 1;
    for (auto mi = xcb_randr_get_monitors_monitors_iterator(reply.get()); mi.rem;
         xcb_randr_monitor_info_next(&mi), ++n) {
      const xcb_randr_monitor_info_t* m = mi.data;
      outputs.push_back(DesktopOutput{"모니터 " + std::to_string(n), m->x, m->y,
                                      m->x + static_cast<std::int32_t>(m->width),
                                      m->y + static_cast<std::int32_t>(m->height)});
    }
  }
  // A server without RandR monitors still has one screen: the root window.
  if (outputs.empty())
    outputs.push_back(DesktopOutput{"모니터 1", 0, 0, screen->width_in_pixels, screen->height_in_pixels});
  return outputs;
}

}  // namespace tamsvelo
