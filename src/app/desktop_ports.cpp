/*
 * Adapts the platform layer's URL opening and logon-start entry to the Opener and Autostart ports,
 * passing each call through.
 */
#include "app/desktop_ports.hpp"

#include "platform/platform.hpp"

namespace tamsvelo {

Status DesktopPorts::open_url(std::string_view url) { return platform::open_url_with_desktop(url); }

Status DesktopPorts::open_url_privately(std::string_view url) { return platform::open_url_privately(url); }

Status DesktopPorts::set_autostart(bool enabled) {
  // Resolved on every call, so enabling after a move points the entry at the new location.
  auto exe = platform::self_exe();
  if (!exe) return fail("실행 파일의 위치를 알 수 없습니다");
  return platform::set_autostart_entry(enabled, *exe);
}

Result<bool> DesktopPorts::autostart_enabled() const { return platform::autostart_entry_enabled(); }

}  // namespace tamsvelo
