#pragma once
// The Windows layer's form of injected input: one SendInput record per action. Plain data rules,
// built on every platform so that their tests run everywhere.
#include <cstdint>

#include "stream/input/input_records.hpp"

namespace tamsvelo::windows {

inline constexpr std::uint32_t input_mouse = 0;
inline constexpr std::uint32_t input_keyboard = 1;

inline constexpr std::uint32_t mouseeventf_move = 0x0001;
inline constexpr std::uint32_t mouseeventf_leftdown = 0x0002;
inline constexpr std::uint32_t mouseeventf_leftup = 0x0004;
inline constexpr std::uint32_t mouseeventf_rightdown = 0x0008;
inline constexpr std::uint32_t mouseeventf_rightup = 0x0010;
inline constexpr std::uint32_t mouseeventf_middledown = 0x0020;
inline constexpr std::uint32_t mouseeventf_middleup = 0x0040;
inline constexpr std::uint32_t mouseeventf_wheel = 0x0800;
inline constexpr std::uint32_t mouseeventf_hwheel = 0x1000;
inline constexpr std::uint32_t mouseeventf_virtualdesk = 0x4000;
inline constexpr std::uint32_t mouseeventf_absolute = 0x8000;

inline constexpr std::uint32_t keyeventf_extendedkey = 0x0001;
inline constexpr std::uint32_t keyeventf_keyup = 0x0002;
inline constexpr std::uint32_t keyeventf_scancode = 0x0008;

// The virtual screen as GetSystemMetrics reports it (SM_[XY]VIRTUALSCREEN, SM_C[XY]VIRTUALSCREEN).
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One INPUT record; `time` is always 0 and `dwExtraInfo` always own_input_tag.
struct InputRecord {
  std::uint32_t type = input_mouse;
  // Mouse fields.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // DWORD on Windows; a negative wheel amount is its two's complement
  // Keyboard fields.
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t extra_info = own_input_tag;

  bool operator==(const InputRecord&) const = default;
};

// `screen` is read anew for every move so that a layout change takes effect at once.
InputRecord windows_record(const InputAction& action, const VirtualScreen& screen);

}  // namespace tamsvelo::windows
