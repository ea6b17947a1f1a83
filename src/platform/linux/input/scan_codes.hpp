#pragma once
// PC set-1 scan codes and X key codes (evdev code + 8), both ways, from one table: the injector
// turns a viewer's scan codes into X keys, the keyboard hook turns X keys back into scan codes.
#include <cstdint>
#include <optional>

namespace tamsvelo::x11 {

struct ScanCode {
  std::uint16_t scan;
  bool extended;  // the E0 prefix
  bool operator==(const ScanCode&) const = default;
};

// The X key code of a set-1 scan code; none for keys X has no code for.
std::optional<std::uint8_t> keycode_from_scan(std::uint16_t scan, bool extended);

// The set-1 scan code of an X key code; none for keys without one. Where two scan codes share an
// X key, the one a PC keyboard sends for the key on its own wins: NumLock is 0x45 extended and
// PrintScreen 0x37 extended, as the browser and Windows report them.
std::optional<ScanCode> scan_from_keycode(std::uint8_t keycode);

}  // namespace tamsvelo::x11
