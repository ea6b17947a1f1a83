#pragma once
// Input the viewer asks the host to inject, in platform-neutral form, and the Windows input records
// it becomes there. Linux injects the same actions through XTest.
#include <cstdint>
#include <variant>

namespace tamsvelo {

// Carried by every injected Windows event so that the keyboard hook lets our own input pass.
// X11 cannot tag events; there the hook recognises XTEST source devices instead.
inline constexpr std::uint32_t own_input_tag = 0x5453564Cu;  // "TSVL"

enum class MouseButton { left, middle, right };

// Absolute move to a desktop point (fractional: it is mapped from the streamed monitor).
struct PointerMove {
  double x = 0;
  double y = 0;
  bool operator==(const PointerMove&) const = default;
};

// Acts where the pointer already is.
struct ButtonAction {
  MouseButton button = MouseButton::left;
  bool down = false;
  bool operator==(const ButtonAction&) const = default;
};

// Wheel turn in Windows wheel units (120 per notch). Vertical: positive turns away from the user
// (scrolls up). Horizontal: positive scrolls right.
struct WheelAction {
  bool horizontal = false;
  std::int32_t amount = 0;
  bool operator==(const WheelAction&) const = default;
};

// A key by PC set-1 scan code; `extended` is the E0 prefix.
struct KeyAction {
  std::uint16_t scan = 0;
  bool extended = false;
  bool up = false;
  bool operator==(const KeyAction&) const = default;
};

using InputAction = std::variant<PointerMove, ButtonAction, WheelAction, KeyAction>;

// Round half away from zero, then saturate to signed 32 bits; NaN gives 0.
std::int32_t round_to_i32(double v);
// Truncate toward zero, then saturate to signed 32 bits; NaN gives 0.
std::int32_t truncate_to_i32(double v);

// A browser wheel delta scaled to wheel units (dy uses -1.2, dx 1.2).
std::int32_t wheel_amount(double delta, double factor);

// ---- Windows records (SendInput) ----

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

}  // namespace tamsvelo
