// The hook's decision for a grabbed key: scan codes derived from X key codes (the inverse of the
// injector's table), and the keys of our own XTEST injection passed over.
#include <gtest/gtest.h>

#include "platform/linux/input/scan_codes.hpp"
#include "platform/linux/kbd/key_events.hpp"

namespace tamsvelo {
namespace {

using x11::GrabbedKey;
using x11::ScanCode;

constexpr std::uint8_t evdev(int code) { return static_cast<std::uint8_t>(code + 8); }

TEST(ScanFromKeycode, KnownKeys) {
  struct Case {
    int evdev_code;
    ScanCode scan;
  };
  const Case cases[] = {
      {30, {0x1E, false}},   // A
      {1, {0x01, false}},    // Escape
      {29, {0x1D, false}},   // left Ctrl
      {97, {0x1D, true}},    // right Ctrl
      {56, {0x38, false}},   // left Alt
      {100, {0x38, true}},   // right Alt
      {125, {0x5B, true}},   // left Meta
      {126, {0x5C, true}},   // right Meta
      {103, {0x48, true}},   // Up
      {72, {0x48, false}},   // keypad 8
      {96, {0x1C, true}},    // keypad Enter
      {98, {0x35, true}},    // keypad /
      {69, {0x45, true}},    // NumLock: extended, as browsers and Windows report it
      {99, {0x37, true}},    // PrintScreen rather than SysRq
      {87, {0x57, false}},   // F11
      {122, {0xF2, false}},  // Hangul
      {123, {0xF1, false}},  // Hanja
      {119, {0x46, true}},   // Pause
  };
  for (const auto& c : cases) EXPECT_EQ(x11::scan_from_keycode(evdev(c.evdev_code)), c.scan) << c.evdev_code;
}

TEST(ScanFromKeycode, KeysWithoutScanCode) {
  for (int keycode : {0, 7, 8 + 0, 8 + 84, 8 + 240, 255})
    EXPECT_EQ(x11::scan_from_keycode(static_cast<std::uint8_t>(keycode)), std::nullopt) << keycode;
}

// Whatever the hook reports, the injector turns back into the same X key.
TEST(ScanFromKeycode, InverseOfTheInjectionTable) {
  int mapped = 0;
  for (int keycode = 0; keycode <= 255; ++keycode) {
    auto scan = x11::scan_from_keycode(static_cast<std::uint8_t>(keycode));
    if (!scan) continue;
    ++mapped;
    EXPECT_EQ(x11::keycode_from_scan(scan->scan, scan->extended), keycode) << keycode;
  }
  EXPECT_GT(mapped, 100);
}

TEST(KeyEvents, XtestKeysPassOverUnlessTestsAskForThem) {
  const std::vector<std::uint16_t> xtest{5, 9};
  EXPECT_TRUE(x11::passes_over(5, xtest, false));
  EXPECT_TRUE(x11::passes_over(9, xtest, false));
  EXPECT_FALSE(x11::passes_over(6, xtest, false));   // a keyboard of the machine
  EXPECT_FALSE(x11::passes_over(5, {}, false));       // no XTEST device known
  EXPECT_FALSE(x11::passes_over(5, xtest, true));     // the tests' mode

  const GrabbedKey typed{6, evdev(30), false};
  const GrabbedKey injected{5, evdev(30), false};
  EXPECT_EQ(x11::key_report(typed, 65552, xtest, false), (KeyReport{65552, 30, false, false}));
  EXPECT_EQ(x11::key_report(injected, 65552, xtest, false), std::nullopt);
  EXPECT_EQ(x11::key_report(injected, 65552, xtest, true), (KeyReport{65552, 30, false, false}));
}

TEST(KeyEvents, ReportCarriesWindowScanAndRelease) {
  const std::vector<std::uint16_t> xtest{5};
  EXPECT_EQ(x11::key_report({6, evdev(97), true}, 42, xtest, false), (KeyReport{42, 29, true, true}));
  EXPECT_EQ(x11::key_report({6, evdev(240), false}, 42, xtest, false), std::nullopt);  // no scan code
  EXPECT_EQ(x11::key_report({6, 300, false}, 42, xtest, false), std::nullopt);         // not an X key code
}

TEST(KeyEvents, TestModeOnlyWithTheVariableSetToOne) {
  ::unsetenv(x11::accept_xtest_test_variable);
  EXPECT_FALSE(x11::accept_xtest_for_tests());
  ::setenv(x11::accept_xtest_test_variable, "yes", 1);
  EXPECT_FALSE(x11::accept_xtest_for_tests());
  ::setenv(x11::accept_xtest_test_variable, "1", 1);
  EXPECT_TRUE(x11::accept_xtest_for_tests());
  ::unsetenv(x11::accept_xtest_test_variable);
}

}  // namespace
}  // namespace tamsvelo
