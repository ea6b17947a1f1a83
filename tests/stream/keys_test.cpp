/*
 * Checks key_from_code, which turns browser key codes into scan codes with an extended flag,
 * against cases that pin down how it parses names.
 */
#include <gtest/gtest.h>

#include "stream/keys.hpp"

namespace tamsvelo {
namespace {

TEST(KeyTable, Lookups) {
  struct Case {
    const char* code;
    std::optional<ScanCode> expected;
  };
  const std::optional<ScanCode> none;
  // Only the character right after Key counts (KeyAB is A), and it must be an upper-case letter.
  // Digit and F take a number that may carry a plus sign or leading zeros but not a minus, and too
  // large a number is refused. Names are case-sensitive, and ArrowUp and Numpad8 share scan code
  // 0x48, told apart only by the extended flag.
  const Case cases[] = {
      {"KeyA", ScanCode{0x1E, false}},   {"KeyZ", ScanCode{0x2C, false}},
      {"KeyM", ScanCode{0x32, false}},   {"KeyAB", ScanCode{0x1E, false}},
      {"Keya", none},                    {"Key1", none},
      {"Key", none},                     {"Digit0", ScanCode{0x0B, false}},
      {"Digit1", ScanCode{0x02, false}}, {"Digit9", ScanCode{0x0A, false}},
      {"Digit+5", ScanCode{0x06, false}}, {"Digit", none},
      {"Digit-5", none},                 {"Digitx", none},
      {"Digit+", none},                  {"Digit65536", none},
      {"Digit65535", none},              {"F1", ScanCode{0x3B, false}},
      {"F10", ScanCode{0x44, false}},    {"F11", ScanCode{0x57, false}},
      {"F12", ScanCode{0x58, false}},    {"F01", ScanCode{0x3B, false}},
      {"F+1", ScanCode{0x3B, false}},    {"F0", none},
      {"F13", none},                     {"F", none},
      {"ControlRight", ScanCode{0x1D, true}}, {"ControlLeft", ScanCode{0x1D, false}},
      {"ArrowUp", ScanCode{0x48, true}}, {"Numpad8", ScanCode{0x48, false}},
      {"NumLock", ScanCode{0x45, true}}, {"Lang1", ScanCode{0xF2, false}},
      {"Lang2", ScanCode{0xF1, false}},  {"PrintScreen", ScanCode{0x37, true}},
      {"NumpadEnter", ScanCode{0x1C, true}}, {"NumpadDivide", ScanCode{0x35, true}},
      {"NumpadMultiply", ScanCode{0x37, false}}, {"MetaLeft", ScanCode{0x5B, true}},
      {"IntlBackslash", ScanCode{0x56, false}}, {"Escape", ScanCode{0x01, false}},
      {"tab", none},                     {"Pause", none},
      {"", none},                        {"IntlRo", none},
      {"NumpadEqual", none},             {"F24", none},
  };
  for (const auto& c : cases) EXPECT_EQ(key_from_code(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace tamsvelo
