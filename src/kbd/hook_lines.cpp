/*
 * Writes and reads the lines sent both ways on the hook pipe. Trimming and splitting step over
 * whole UTF-8 sequences and treat every Unicode White_Space character as a blank, so they expect
 * text already passed by valid_utf8. Numbers go through parse_unsigned, a strict wrapper over
 * std::from_chars. handle_list_line and key_line write the forms that parse_handle_list and
 * read_hook_line read back.
 */
#include "kbd/hook_lines.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tamsvelo {
namespace {

// Unicode White_Space; both sides of the pipe treat the same characters as blanks.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes 0x80..0xBF and leads 0xF8 and up start no sequence and count as one byte.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

// The length of the white-space character at the front of `s`, or 0.
std::size_t white_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  // min keeps the substring inside `s` when a lead byte promises more bytes than remain.
  std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
  return white_space(decode(s.substr(0, n))) ? n : 0;
}

// The length of the white-space character at the back of `s`, or 0.
std::size_t white_space_at_back(std::string_view s) {
  std::size_t start = s.size();
  // Steps back over at most four bytes, to the last byte that is not a continuation byte
  // (10xxxxxx).
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  std::string_view last = s.substr(start);
  // A stray continuation byte, or a lead whose length does not match the bytes after it, is no
  // character, so nothing is trimmed.
  if (sequence_length(static_cast<unsigned char>(last[0])) != last.size()) return 0;
  return white_space(decode(last)) ? last.size() : 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_at_back(s)) s.remove_suffix(n);
  return s;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One '+' is removed here because from_chars reads no sign; "++5", "-5" and "+" still fail the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values fail in from_chars and trailing text fails the end check, so
  // "18446744073709551616" and "12x" both give none for u64.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0, start = 0;
  bool in_part = false;
  while (i < s.size()) {
    std::size_t n = white_space_at_front(s.substr(i));
    // Runs of blanks, and blanks at either end, produce no empty parts.
    if (n) {
      if (in_part) parts.push_back(s.substr(start, i - start));
      in_part = false;
      i += n;
    } else {
      if (!in_part) start = i;
      in_part = true;
      ++i;
    }
  }
  if (in_part) parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::vector<std::uint64_t> parse_handle_list(std::string_view line) {
  std::vector<std::uint64_t> handles;
  while (true) {
    std::size_t comma = line.find(',');
    // " 100 , x,200," gives 100 and 200. An empty line gives one empty piece that does not read,
    // so it gives an empty list.
    if (auto h = parse_u64(trim(line.substr(0, comma)))) handles.push_back(*h);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return handles;
}

std::string handle_list_line(const std::vector<std::uint64_t>& handles) {
  std::string line;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(handles[i]);
  }
  return line;
}

std::string key_line(const KeyReport& key) {
  // This is the inverse of read_hook_line's key form: window 65552 with scan 30, not extended and
  // down, gives "65552 30 0 0".
  return std::to_string(key.window) + ' ' + std::to_string(key.scan) + ' ' + (key.extended ? '1' : '0') +
         ' ' + (key.up ? '1' : '0');
}

std::string hook_install_line(bool installed) {
  return std::string("#키보드 훅 설치(도우미): ") + (installed ? "성공" : "실패");
}

HookLine read_hook_line(std::string_view line) {
  // The '#' test comes before splitting, so a log line of four words is never read as a key.
  if (!line.empty() && line.front() == '#') return HookLogLine{std::string(line.substr(1))};
  auto parts = split_white_space(line);
  if (parts.size() != 4) return HookIgnored{};
  KeyReport key;
  key.window = parse_u64(parts[0]).value_or(0);
  key.scan = parse_u32(parts[1]).value_or(0);
  key.extended = parts[2] == "1";
  key.up = parts[3] == "1";
  return key;
}

}  // namespace tamsvelo
