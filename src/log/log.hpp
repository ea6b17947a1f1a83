#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tamsvelo {

// Appends "[unix-seconds] message\n" to tamsvelo.log beside config.json. Never fails visibly: a
// missing folder, a read-only file or a full disk just lose the line.
// Without a data folder the line is lost.
void append_log_line(const std::optional<std::filesystem::path>& data_dir, std::string_view message);

inline constexpr long long log_size_limit = 1'000'000;

}  // namespace tamsvelo
