/*
 * Decides, for each key the X11 grab delivers, whether it becomes a key report for the watched
 * window. Keys from XTEST devices are dropped unless tests set the variable to exactly "1". Key
 * codes above one byte, or with no scan code, are dropped too.
 */
#include "platform/linux/kbd/key_events.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/linux/input/scan_codes.hpp"

namespace tamsvelo::x11 {

bool accept_xtest_for_tests() {
  const char* v = std::getenv(accept_xtest_test_variable);
  return v && std::string_view(v) == "1";
}

bool passes_over(std::uint16_t source_device, std::span<const std::uint16_t> xtest_devices, bool accept_xtest) {
  // With XTEST keys accepted, no device passes over, not even an XTEST one.
  if (accept_xtest) return false;
  return std::find(xtest_devices.begin(), xtest_devices.end(), source_device) != xtest_devices.end();
}

std::optional<KeyReport> key_report(const GrabbedKey& key, std::uint64_t window,
                                    std::span<const std::uint16_t> xtest_devices, bool accept_xtest) {
  if (passes_over(key.source_device, xtest_devices, accept_xtest)) return std::nullopt;
  // The key code is cast to one byte below, so a larger code is refused first: 300 would otherwise
  // wrap to 44.
  if (key.keycode > 0xFF) return std::nullopt;
  auto scan = scan_from_keycode(static_cast<std::uint8_t>(key.keycode));
  if (!scan) return std::nullopt;
  return KeyReport{window, scan->scan, scan->extended, key.release};
}

}  // namespace tamsvelo::x11
