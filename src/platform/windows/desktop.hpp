#pragma once
// Desktop integration on Windows: the start-at-logon entry's place and the single-instance pipe.
// The facilities themselves are declared in platform/platform.hpp.
#include <string>

namespace tamsvelo::windows {

// The per-user Run key and the value that starts the program at logon.
inline constexpr wchar_t autostart_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t autostart_value[] = L"Tamsvelo";

// The current user's security identifier as text ("S-1-5-21-…"); empty when it cannot be read.
std::string current_user_sid();

// True when the process at the other end of the connected pipe `pipe` runs as the current user.
bool pipe_server_is_current_user(void* pipe);

}  // namespace tamsvelo::windows
