/*
 * Computes the scaled output size and the bit rate for each of the two encode paths.
 */
#include "stream/capture/fit.hpp"

#include <algorithm>
#include <cmath>

namespace tamsvelo {
namespace {
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  double product = std::trunc(static_cast<double>(side) * scale);
  product = std::clamp(product, 0.0, 4294967295.0);
  // Clearing bit 0 rounds down to even: 1366 x 0.5 = 683 becomes 682.
  return static_cast<std::uint32_t>(product) & ~1u;
}
}  // namespace

OutputSize fit_output(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                      std::uint32_t max_height) {
  // Example: 3840 x 2160 into 1920 x 1080 gives min(0.5, 0.5, 1) = 0.5; a smaller source keeps
  // scale 1.
  double scale =
      std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
  return {scaled_side(width, scale), scaled_side(height, scale)};
}

std::uint32_t software_bit_rate(std::uint32_t out_width, std::uint32_t out_height) {
  // The product is formed in 64 bits before clamping; 1920 x 1080 x 3 = 6,220,800.
  std::uint64_t rate = std::uint64_t{out_width} * out_height * 3;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rate, 2'000'000, 12'000'000));
}

std::uint32_t hardware_bit_rate(std::uint32_t out_width, std::uint32_t out_height) {
  double rate = std::trunc(static_cast<double>(out_width) * out_height * 60.0 * 0.1);
  return static_cast<std::uint32_t>(std::clamp(rate, 4'000'000.0, 50'000'000.0));
}

}  // namespace tamsvelo
