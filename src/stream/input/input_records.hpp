#pragma once
// Input the viewer asks the host to inject, in platform-neutral form. Each platform turns the
// actions into desktop input (XTest on Linux; SendInput records on Windows, platform/windows).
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

}  // namespace tamsvelo
