#pragma once
// Browser KeyboardEvent.code names to PC set-1 scan codes, as the viewer sends them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsvelo {

struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;  // the E0 prefix

  bool operator==(const ScanCode&) const = default;
};

// Case-sensitive; unknown names give none and are never injected.
std::optional<ScanCode> key_from_code(std::string_view code);

}  // namespace tamsvelo
