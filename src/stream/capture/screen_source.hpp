#pragma once
// The software path's screen (ScreenSource and open_screen_source are the platform's) and the
// pointer's place in its picture.
#include <cstdint>
#include <utility>

#include "platform/platform.hpp"

namespace tamsvelo {

// Pointer position mapped into the picture: (p - origin) * out / size, in 32-bit integers,
// truncating toward zero.
inline std::pair<std::int32_t, std::int32_t> map_pointer(std::int32_t px, std::int32_t py,
                                                         const CaptureRect& rect, std::int32_t out_width,
                                                         std::int32_t out_height) {
  return {(px - rect.x) * out_width / rect.width, (py - rect.y) * out_height / rect.height};
}

}  // namespace tamsvelo
