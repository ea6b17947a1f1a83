#pragma once
// The two line formats between the program and its keyboard-hook process.
//
// To the hook (its standard input): one line per complete list of windows whose keys it takes,
// the native window handles in decimal joined by ",", e.g. "100,200"; an empty line for none.
// From the hook (its standard output): a key line "window scan extended up", four decimal fields
// separated by single blanks (extended and up are 0 or 1), e.g. "65552 30 0 0" for the A key
// pressed in window 65552; or a line starting with "#" whose rest goes to the program's log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsvelo {

struct KeyReport {
  std::uint64_t window = 0;  // the native handle of the window the key was typed in
  std::uint32_t scan = 0;    // PC set-1 scan code
  bool extended = false;     // the E0 prefix
  bool up = false;           // released
  bool operator==(const KeyReport&) const = default;
};

// Decimal with an optional leading "+"; none for anything else, values past the type included.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// A line without its end: "\n", or "\r\n".
std::string_view strip_line_end(std::string_view line);

// The hook's reading of a list line (without its end): each piece between commas trimmed of white
// space and read by parse_u64; pieces that do not read are skipped, the others kept in order.
std::vector<std::uint64_t> parse_handle_list(std::string_view line);
// The program's writing of a list line (without its end).
std::string handle_list_line(const std::vector<std::uint64_t>& handles);

std::string key_line(const KeyReport& key);
// The hook's one log line: whether it could take over the keyboard.
std::string hook_install_line(bool installed);

// What one line from the hook (without its end) asks of the program.
struct HookLogLine {
  std::string text;  // the line without its "#"
  bool operator==(const HookLogLine&) const = default;
};
struct HookIgnored {
  bool operator==(const HookIgnored&) const = default;
};
// A line with exactly four white-space separated parts is a key: a handle or scan code that does
// not read counts as 0, extended and up are set only by the text "1". Anything else is ignored.
using HookLine = std::variant<HookLogLine, KeyReport, HookIgnored>;
HookLine read_hook_line(std::string_view line);

}  // namespace tamsvelo
