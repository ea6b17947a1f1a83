#pragma once
// Output sizes and bit rates: the picture is scaled down (never up) to fit a limit, keeping its
// aspect ratio, with even sides as H.264 4:2:0 needs.
#include <cstdint>

namespace tamsvelo {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// scale = min(max_width / width, max_height / height, 1); each side is the truncated product,
// limited to the unsigned 32-bit range, with its lowest bit cleared. Limits are not swapped for
// portrait monitors.
OutputSize fit_output(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                      std::uint32_t max_height);

// Software path: at most 1920 x 1080.
inline OutputSize fit_software(std::uint32_t width, std::uint32_t height) {
  return fit_output(width, height, 1920, 1080);
}
// Hardware path: at most 3840 x 2160.
inline OutputSize fit_hardware(std::uint32_t width, std::uint32_t height) {
  return fit_output(width, height, 3840, 2160);
}

// Software path: width x height x 3 bit/s within 2,000,000 .. 12,000,000.
std::uint32_t software_bit_rate(std::uint32_t out_width, std::uint32_t out_height);
// Hardware path: truncated width x height x 60.0 x 0.1 within 4,000,000 .. 50,000,000.
std::uint32_t hardware_bit_rate(std::uint32_t out_width, std::uint32_t out_height);

}  // namespace tamsvelo
