/*
 * Builds a row-major width x height BGRA buffer with alpha 255: first a gradient over every pixel,
 * then six windows painted over it, placed and shaded by an mt19937 seeded with `seed`, so one
 * seed always gives the same picture.
 */
#pragma once
// A desktop-like BGRA picture: a gradient background, flat windows with title bars, and lines of
// "text" (short dark runs on light backgrounds).
#include <cstdint>
#include <random>
#include <vector>

namespace tamsvelo::bench {

inline std::vector<std::uint8_t> desktop_picture(int width, int height, unsigned seed = 7) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      put(x, y, std::uint8_t(20 + y * 60 / height), std::uint8_t(60 + x * 80 / width), 140);
  std::mt19937 rng(seed);
  for (int w = 0; w < 6; ++w) {
    // Each window is at least a quarter of each dimension and below a quarter plus a third, so it
    // always fits; width and height need to be at least 3, or a modulus is zero.
    int ww = width / 4 + int(rng() % (width / 3)), wh = height / 4 + int(rng() % (height / 3));
    int wx = int(rng() % (width - ww)), wy = int(rng() % (height - wh));
    std::uint8_t shade = std::uint8_t(220 + rng() % 35);
    for (int y = wy; y < wy + wh; ++y)
      for (int x = wx; x < wx + ww; ++x) {
        if (y < wy + 28) {
          put(x, y, 40, 70, 120);
          continue;
        }
        // Below the 28-row title bar, text lines are 18 rows tall with ink only on rows 4 to 13 of
        // each line.
        int line = (y - wy - 28) % 18;
        bool ink = line >= 4 && line < 14 && ((x * 7 + (y - wy) / 18 * 13) % 11 < 5) &&
                   ((x / 40 + (y - wy) / 18) % 5 != 0);
        if (ink)
          put(x, y, 30, 30, 30);
        else
          put(x, y, shade, shade, shade);
      }
  }
  return px;
}

}  // namespace tamsvelo::bench
