#include "stream/input/input_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/linux/input/xtest_injector.hpp"
#include "platform/windows/send_input.hpp"

namespace tamsvelo {
namespace {

using namespace windows;

constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

TEST(InputRecords, RoundingAndSaturation) {
  struct Case {
    double v;
    std::int32_t rounded;
    std::int32_t truncated;
  };
  const Case cases[] = {
      {0.5, 1, 0},
      {-0.5, -1, 0},
      {1.4999, 1, 1},
      {-2.5, -3, -2},
      {32767.5, 32768, 32767},
      {3e9, i32_max, i32_max},
      {-3e9, i32_min, i32_min},
      {2147483647.4, i32_max, i32_max},
      {-2147483648.0, i32_min, i32_min},
      {std::nan(""), 0, 0},
      {std::numeric_limits<double>::infinity(), i32_max, i32_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(round_to_i32(c.v), c.rounded);
    EXPECT_EQ(truncate_to_i32(c.v), c.truncated);
  }
  EXPECT_EQ(wheel_amount(100, -1.2), -120);
  EXPECT_EQ(wheel_amount(-100, -1.2), 120);
  EXPECT_EQ(wheel_amount(50, 1.2), 60);
  EXPECT_EQ(wheel_amount(0.5, 1.2), 0);
  EXPECT_EQ(wheel_amount(-4, -1.2), 4);
  EXPECT_EQ(wheel_amount(1e300, -1.2), i32_min);
}

TEST(InputRecords, WindowsRecords) {
  const VirtualScreen wide{0, 0, 3840, 1080};
  const VirtualScreen single{0, 0, 1920, 1080};
  const VirtualScreen left_of_origin{-1920, -200, 3840, 1280};
  const VirtualScreen one_pixel{5, 5, 1, 1};
  constexpr std::uint32_t move = 0xC001;
  struct Case {
    const char* name;
    InputAction action;
    VirtualScreen screen;
    InputRecord expected;
  };
  const Case cases[] = {
      {"centre of second monitor",
       PointerMove{2879.5, 539.5},
       wide,
       {input_mouse, 49156, 32768, 0, 0, 0, move}},
      {"right edge", PointerMove{3839, 0}, wide, {input_mouse, 65535, 0, 0, 0, 0, move}},
      {"origin", PointerMove{0, 0}, single, {input_mouse, 0, 0, 0, 0, 0, move}},
      {"negative desktop", PointerMove{-1920, -200}, left_of_origin, {input_mouse, 0, 0, 0, 0, 0, move}},
      {"outside left", PointerMove{-1, 0}, single, {input_mouse, -34, 0, 0, 0, 0, move}},
      {"one pixel screen", PointerMove{6, 7}, one_pixel, {input_mouse, 65535, 131070, 0, 0, 0, move}},
      {"left down", ButtonAction{MouseButton::left, true}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0002}},
      {"left up", ButtonAction{MouseButton::left, false}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0004}},
      {"middle down", ButtonAction{MouseButton::middle, true}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0020}},
      {"middle up", ButtonAction{MouseButton::middle, false}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0040}},
      {"right down", ButtonAction{MouseButton::right, true}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0008}},
      {"right up", ButtonAction{MouseButton::right, false}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0010}},
      {"wheel down", WheelAction{false, -120}, wide, {input_mouse, 0, 0, -120, 0, 0, 0x0800}},
      {"wheel right", WheelAction{true, 60}, wide, {input_mouse, 0, 0, 60, 0, 0, 0x1000}},
      {"wheel zero", WheelAction{false, 0}, wide, {input_mouse, 0, 0, 0, 0, 0, 0x0800}},
      {"key a", KeyAction{0x1E, false, false}, wide, {input_keyboard, 0, 0, 0, 0, 0x1E, 0x0008}},
      {"arrow up released", KeyAction{0x48, true, true}, wide, {input_keyboard, 0, 0, 0, 0, 0x48, 0x000B}},
      {"ctrl ext up", KeyAction{29, true, true}, wide, {input_keyboard, 0, 0, 0, 0, 29, 0x000B}},
      {"plain release", KeyAction{29, false, true}, wide, {input_keyboard, 0, 0, 0, 0, 29, 0x000A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRecord r = windows_record(c.action, c.screen);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(r.extra_info, own_input_tag);
  }
}

TEST(X11InputMapping, ScanCodesToKeycodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint8_t> keycode;
  };
  const Case cases[] = {
      {0x01, false, 9},    // Escape
      {0x1E, false, 38},   // A
      {0x1C, false, 36},   // Return
      {0x1C, true, 104},   // keypad Enter
      {0x1D, false, 37},   // left Control
      {0x1D, true, 105},   // right Control
      {0x38, true, 108},   // right Alt
      {0x48, false, 80},   // keypad 8
      {0x48, true, 111},   // Up
      {0x35, true, 106},   // keypad /
      {0x37, true, 107},   // Print
      {0x45, true, 77},    // NumLock as Windows reports it
      {0x45, false, 77},   // NumLock
      {0x53, false, 91},   // keypad .
      {0x53, true, 119},   // Delete
      {0x5B, true, 133},   // left Super
      {0x5D, true, 135},   // Menu
      {0x56, false, 94},   // 102nd key
      {0x57, false, 95},   // F11
      {0x58, false, 96},   // F12
      {0xF2, false, 130},  // Hangul
      {0xF1, false, 131},  // Hanja
      {0x1E, true, std::nullopt},
      {0x00, false, std::nullopt},
      {0x55, false, std::nullopt},
      {0x1FF, false, std::nullopt},
      {0xFFFF, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.scan << (c.extended ? " ext" : ""));
    EXPECT_EQ(x11::keycode_from_scan(c.scan, c.extended), c.keycode);
  }
}

TEST(X11InputMapping, WheelCarriesRemainders) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> amounts;
    std::vector<int> clicks;
  };
  const Case cases[] = {
      {"whole notches", {-120, 120, 240}, {-1, 1, 2}},
      {"small deltas add up", {40, 40, 40, 40}, {0, 0, 1, 0}},
      {"remainder kept", {180, 60}, {1, 1}},
      {"turning back cancels", {60, -60, -60, -60}, {0, 0, 0, -1}},
      {"zero", {0}, {0}},
      {"huge is capped", {i32_max, 120}, {x11::WheelCarry::max_clicks, 1}},
      {"huge down is capped", {i32_min}, {-x11::WheelCarry::max_clicks}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x11::WheelCarry carry;
    std::vector<int> got;
    for (auto a : c.amounts) got.push_back(carry.clicks(a));
    EXPECT_EQ(got, c.clicks);
  }
}

}  // namespace
}  // namespace tamsvelo
