#pragma once
// Reading encoded access units in tests.
#include <cstdint>
#include <span>
#include <vector>

namespace tamsvelo::testing {

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

inline bool starts_with_start_code(std::span<const std::uint8_t> au) {
  return au.size() >= 4 && au[0] == 0 && au[1] == 0 && ((au[2] == 0 && au[3] == 1) || au[2] == 1);
}

inline bool is_idr(std::span<const std::uint8_t> au) {
  for (int t : nal_types(au))
    if (t == 5) return true;
  return false;
}

}  // namespace tamsvelo::testing
