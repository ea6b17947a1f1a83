#pragma once
// Which kind of desktop session the program runs in. In a Wayland session the X server is XWayland:
// an X11 client sees and drives only the X11 windows on it, so the root window shows the rest of
// the desktop black and injected input reaches only X11 programs.
#include <string_view>

namespace tamsvelo::x11 {

// XDG_SESSION_TYPE names the session when it says "wayland" or "x11"; otherwise a compositor's
// socket in WAYLAND_DISPLAY (a compositor started from a text console) makes it Wayland.
bool is_wayland_session(std::string_view session_type, std::string_view wayland_display);

// The same for this process's environment.
bool in_wayland_session();

// Why the screen cannot be captured there, as viewers are told.
inline constexpr std::string_view wayland_capture_text = "Wayland 세션에서는 화면을 캡처할 수 없음 (X11 세션 필요)";

}  // namespace tamsvelo::x11
