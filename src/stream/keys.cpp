/*
 * Maps a browser key code name to a set-1 scan code with its extended flag. Letters, digits and F1
 * to F12 are computed from the name's suffix, and other names come from a fixed table. Key and
 * Digit names that fail their check, and F names numbered outside 1..12, give none without
 * reaching the table.
 */
#include "stream/keys.hpp"

#include <array>
#include <utility>

namespace tamsvelo {
namespace {

// Indexed by the letter's offset from 'A' in KeyA..KeyZ; none of these is extended.
constexpr std::array<std::uint8_t, 26> letter_codes = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

struct Named {
  std::string_view name;
  std::uint16_t code;
  bool extended;
};

// Searched in order by named(), so the first matching name wins; a code shared by two names, such
// as Enter and NumpadEnter, is told apart by the extended flag.
constexpr Named named_keys[] = {
    {"Escape", 0x01, false},        {"Backquote", 0x29, false},     {"Minus", 0x0C, false},
    {"Equal", 0x0D, false},         {"Backspace", 0x0E, false},     {"Tab", 0x0F, false},
    {"BracketLeft", 0x1A, false},   {"BracketRight", 0x1B, false},  {"Backslash", 0x2B, false},
    {"Enter", 0x1C, false},         {"CapsLock", 0x3A, false},      {"Semicolon", 0x27, false},
    {"Quote", 0x28, false},         {"Comma", 0x33, false},         {"Period", 0x34, false},
    {"Slash", 0x35, false},         {"Space", 0x39, false},         {"IntlBackslash", 0x56, false},
    {"ShiftLeft", 0x2A, false},     {"ShiftRight", 0x36, false},    {"ControlLeft", 0x1D, false},
    {"ControlRight", 0x1D, true},   {"AltLeft", 0x38, false},       {"AltRight", 0x38, true},
    {"MetaLeft", 0x5B, true},       {"MetaRight", 0x5C, true},      {"ContextMenu", 0x5D, true},
    {"Lang1", 0xF2, false},         {"Lang2", 0xF1, false},         {"PrintScreen", 0x37, true},
    {"ScrollLock", 0x46, false},    {"Insert", 0x52, true},         {"Delete", 0x53, true},
    {"Home", 0x47, true},           {"End", 0x4F, true},            {"PageUp", 0x49, true},
    {"PageDown", 0x51, true},       {"ArrowUp", 0x48, true},        {"ArrowDown", 0x50, true},
    {"ArrowLeft", 0x4B, true},      {"ArrowRight", 0x4D, true},     {"NumLock", 0x45, true},
    {"NumpadDivide", 0x35, true},   {"NumpadMultiply", 0x37, false}, {"NumpadSubtract", 0x4A, false},
    {"NumpadAdd", 0x4E, false},     {"NumpadEnter", 0x1C, true},    {"NumpadDecimal", 0x53, false},
    {"Numpad0", 0x52, false},       {"Numpad1", 0x4F, false},       {"Numpad2", 0x50, false},
    {"Numpad3", 0x51, false},       {"Numpad4", 0x4B, false},       {"Numpad5", 0x4C, false},
    {"Numpad6", 0x4D, false},       {"Numpad7", 0x47, false},       {"Numpad8", 0x48, false},
    {"Numpad9", 0x49, false},
};

// Decimal 0..65535 with an optional leading '+', nothing else.
std::optional<std::uint32_t> parse_u16(std::string_view s) {
  // Only one '+' is dropped, so "++1" and a lone "+" fail; leading zeros pass, "007" giving 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so n never goes past 655359 and the 32-bit accumulator cannot
    // overflow on long inputs.
    if (n > 0xFFFF) return std::nullopt;
  }
  return n;
}

std::optional<ScanCode> named(std::string_view code) {
  for (const auto& k : named_keys)
    if (k.name == code) return ScanCode{k.code, k.extended};
  return std::nullopt;
}
}  // namespace

std::optional<ScanCode> key_from_code(std::string_view code) {
  if (code.empty()) return std::nullopt;
  if (code.starts_with("Key")) {
    // Only the fourth character is looked at: "KeyA" maps to index 0, lowercase or other
    // characters give none, and "Key" alone is too short to index.
    if (code.size() < 4) return std::nullopt;
    char c = code[3];
    if (c < 'A' || c > 'Z') return std::nullopt;
    return ScanCode{letter_codes[static_cast<size_t>(c - 'A')], false};
  }
  if (code.starts_with("Digit")) {
    auto n = parse_u16(code.substr(5));
    if (!n) return std::nullopt;
    // Digit0 is the one special case; every other number maps to n + 1, so Digit1 gives 2 and
    // Digit9 gives 10.
    if (*n == 0) return ScanCode{0x0B, false};
    // n + 1 would not fit a scan code for the largest value; such a key does not exist.
    if (*n == 0xFFFF) return std::nullopt;
    return ScanCode{static_cast<std::uint16_t>(*n + 1), false};
  }
  if (code.size() >= 2 && code.front() == 'F') {
    if (auto n = parse_u16(code.substr(1))) {
      // F1..F10 run on from 0x3A, so F1 gives 0x3B and F10 gives 0x44; F11 and F12 have codes of
      // their own.
      if (*n >= 1 && *n <= 10) return ScanCode{static_cast<std::uint16_t>(0x3A + *n), false};
      if (*n == 11) return ScanCode{0x57, false};
      if (*n == 12) return ScanCode{0x58, false};
      return std::nullopt;
    }
  }
  return named(code);
}

}  // namespace tamsvelo
