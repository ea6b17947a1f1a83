#pragma once
// Where the software path takes its pictures from: the desktop of the platform's display server.
#include <cstdint>
#include <memory>
#include <utility>

#include "core/result.hpp"

namespace tamsvelo {

struct CaptureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The whole screen's size; {0, 0} when unknown.
  virtual std::pair<std::int32_t, std::int32_t> screen_size() = 0;
  // Prepares capturing `rect` into a picture of out_width x out_height (scaled when the sizes
  // differ). Failure texts are shown to viewers.
  virtual Status open(const CaptureRect& rect, std::int32_t out_width, std::int32_t out_height) = 0;
  // Captures the rectangle into the picture; false when the capture failed (the picture is then
  // not to be used).
  virtual bool grab() = 0;
  // Draws the pointer onto the picture, its image's top-left corner at the pointer position mapped
  // into the picture; does nothing when the pointer cannot be read.
  virtual void draw_pointer() = 0;
  // The picture: out_height rows of out_width pixels, bytes B G R and one ignored byte.
  virtual const std::uint8_t* pixels() const = 0;
  virtual std::size_t stride() const = 0;
};

// The platform's screen (X11 on Linux). Never null; connection problems show in its results.
std::unique_ptr<ScreenSource> open_screen_source();

// Pointer position mapped into the picture: (p - origin) * out / size, in 32-bit integers,
// truncating toward zero.
inline std::pair<std::int32_t, std::int32_t> map_pointer(std::int32_t px, std::int32_t py,
                                                         const CaptureRect& rect, std::int32_t out_width,
                                                         std::int32_t out_height) {
  return {(px - rect.x) * out_width / rect.width, (py - rect.y) * out_height / rect.height};
}

}  // namespace tamsvelo
