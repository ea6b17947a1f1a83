#pragma once
#include <string_view>

namespace tamsvelo {

class AppHandle;

// Appends "[unix-seconds] message\n" to tamsvelo.log beside config.json. Never fails visibly: a
// missing folder, a read-only file or a full disk just lose the line.
void append_log_line(const AppHandle& app, std::string_view message);

// For code without a handle: uses the process-wide app_handle cell and writes nothing while it is
// still empty.
void append_log_line(std::string_view message);

inline constexpr long long log_size_limit = 1'000'000;

}  // namespace tamsvelo
