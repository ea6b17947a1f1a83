#include "stream/capture/screen_source.hpp"

#include <thread>

#include "stream/convert/bgra_to_i420.hpp"

namespace tamsvelo {

ScreenSource::Change ScreenSource::wait_for_change(std::chrono::steady_clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
  return Change::unknown;
}

void ScreenSource::to_i420(std::uint8_t* i420, std::uint32_t out_width, std::uint32_t out_height) {
  draw_pointer();
  bgra_to_i420_packed(pixels(), stride(), out_width, out_height, i420);
}

}  // namespace tamsvelo
