/*
 * Turns the viewer's floating-point numbers into the 32-bit integers the input records carry,
 * clamping out-of-range values.
 */
#include "stream/input/input_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamsvelo {
namespace {

std::int32_t saturate(double v) {
  // NaN fails every comparison, so it is caught first; values at or past either bound clamp, and
  // only in-range ones are cast.
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (v <= lo) return std::numeric_limits<std::int32_t>::min();
  if (v >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::int32_t round_to_i32(double v) { return saturate(std::round(v)); }
std::int32_t truncate_to_i32(double v) { return saturate(std::trunc(v)); }

std::int32_t wheel_amount(double delta, double factor) { return truncate_to_i32(delta * factor); }

}  // namespace tamsvelo
