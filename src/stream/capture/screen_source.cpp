/*
 * Turns the screen's last grab into packed I420. A scaling source that hands over bands has them
 * converted in place; otherwise the pointer is drawn and the whole pixel buffer is converted. The
 * default change wait only sleeps.
 */
#include "stream/capture/screen_source.hpp"

#include <thread>

#include "stream/convert/bgra_to_i420.hpp"

namespace tamsvelo {

ScreenSource::Change ScreenSource::wait_for_change(std::chrono::steady_clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
  // Not knowing what changed, the caller compares pictures itself.
  return Change::unknown;
}

void picture_to_i420(ScreenSource& screen, std::uint8_t* i420, std::uint32_t out_width,
                     std::uint32_t out_height, std::span<const std::uint8_t> wanted) {
  const std::size_t luma = std::size_t{out_width} * out_height;
  const auto convert = [&](const std::uint8_t* bgrx, std::size_t stride, std::int32_t first, std::int32_t rows) {
    std::uint8_t* y = i420 + std::size_t(first) * out_width;
    // Chroma rows are halved: a band starting at row 10 of a 1920-wide picture writes U from luma
    // + 5 × 960.
    std::uint8_t* u = i420 + luma + std::size_t(first / 2) * (out_width / 2);
    std::uint8_t* v = u + luma / 4;
    bgra_to_i420_fast(bgrx, stride, out_width, static_cast<std::uint32_t>(rows),
                      I420Planes{y, out_width, u, out_width / 2, v, out_width / 2});
  };
  // True means the source converted its bands already.
  if (screen.picture_bands(convert, wanted)) return;
  screen.draw_pointer();
  convert(screen.pixels(), screen.stride(), 0, static_cast<std::int32_t>(out_height));
}

}  // namespace tamsvelo
