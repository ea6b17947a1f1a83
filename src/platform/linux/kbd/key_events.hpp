#pragma once
// The keyboard hook's decision for one key the grab delivered: reported for the watched window,
// or passed over. Keys injected through XTEST are this program's own input (a viewer typing at
// this host) and never come back as captured keys.
#include <cstdint>
#include <optional>
#include <span>

#include "kbd/hook_lines.hpp"

namespace tamsvelo::x11 {

// Set to "1" only by tests: Xvfb's one source of keys is XTEST, so the grab-and-report path can
// only be driven there when XTEST keys count as typed ones.
inline constexpr const char* accept_xtest_test_variable = "TAMSVELO_KBD_HOOK_TEST_ACCEPT_XTEST";
bool accept_xtest_for_tests();

struct GrabbedKey {
  std::uint16_t source_device = 0;  // the slave device the key came from
  std::uint32_t keycode = 0;        // X key code
  bool release = false;
};

// True when the key comes from one of the XTEST devices (and tests have not asked for them).
bool passes_over(std::uint16_t source_device, std::span<const std::uint16_t> xtest_devices, bool accept_xtest);

// The key line for `key` typed in `window`; none when it passes over or has no scan code.
std::optional<KeyReport> key_report(const GrabbedKey& key, std::uint64_t window,
                                    std::span<const std::uint16_t> xtest_devices, bool accept_xtest);

}  // namespace tamsvelo::x11
