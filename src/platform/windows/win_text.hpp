#pragma once
// Text at the Windows API boundary: UTF-8 inside the program, UTF-16 at every W call, and the
// system's wording of failed calls.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsvelo::windows {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error or an HRESULT, empty when it has none.
std::string system_message(std::uint32_t code);

// The description of the error information the last failed call left on this thread, else the
// system's message for `hr`; possibly empty.
std::string hresult_message(HRESULT hr);

// A failed COM-style call as viewers see it: the description of the error information the call
// left on this thread, else the system's message, then " (0x%08X)".
std::string hresult_text(HRESULT hr);

// A failed Win32 call (GetLastError) in the same form, its code as the HRESULT Windows makes of it.
std::string last_error_text();

}  // namespace tamsvelo::windows
