#pragma once
// How the Windows layer names the desktop's outputs: GDI device names ("\\.\DISPLAY2") in
// UTF-16 become the names users see ("모니터 2"). Plain text rules, built on every platform so that
// their tests run everywhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamsvelo::windows {

// "\\.\DISPLAY2" -> "모니터 2": leading '\' and '.' stripped, every "DISPLAY" replaced.
std::string monitor_name(std::string_view device_name);

// UTF-16 units up to the first zero (or all `capacity`), decoded leniently.
std::string wide_name_to_string(const char16_t* units, std::size_t capacity);

}  // namespace tamsvelo::windows
