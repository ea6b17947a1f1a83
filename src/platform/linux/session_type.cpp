/*
 * Decides whether the session is Wayland, from XDG_SESSION_TYPE or, failing that, from
 * WAYLAND_DISPLAY.
 */
#include "platform/linux/session_type.hpp"

#include <cstdlib>

namespace tamsvelo::x11 {

bool is_wayland_session(std::string_view session_type, std::string_view wayland_display) {
  if (session_type == "wayland") return true;
  if (session_type == "x11") return false;
  // Any other value, such as "tty" or empty, defers to WAYLAND_DISPLAY.
  return !wayland_display.empty();
}

bool in_wayland_session() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as empty.
    return std::string_view(v ? v : "");
  };
  return is_wayland_session(env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"));
}

}  // namespace tamsvelo::x11
