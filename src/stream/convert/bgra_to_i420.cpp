/*
 * Converts BGRA frames to I420. Each 2 x 2 pixel block yields four luma bytes, plus one Cb and one
 * Cr byte computed from the block's channel sums. convert_columns applies luma_of, cb_of and cr_of
 * pixel by pixel. bgra_to_i420_fast lets the AVX2 routine handle whole 32-column stripes when the
 * processor has it, then finishes the remaining columns with the scalar loop.
 */
#include "stream/convert/bgra_to_i420.hpp"

#include <algorithm>
#include <cmath>

namespace tamsvelo {

namespace detail {
// Converts columns [0, done) with AVX2 and returns `done` (a multiple of 32).
std::uint32_t bgra_to_i420_avx2_rows(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                     std::uint32_t height, const I420Planes& out);
}  // namespace detail

namespace {
std::uint8_t clamp_truncate(float t) {
  t = std::clamp(t, 0.0f, 255.0f);
  // After the clamp the value is non-negative, so the cast floors it: 235.14 becomes 235.
  return static_cast<std::uint8_t>(t);  // toward zero
}

void convert_columns(const std::uint8_t* bgra, std::size_t stride, std::uint32_t first, std::uint32_t width,
                     std::uint32_t height, const I420Planes& out) {
  // Rows and columns advance in pairs, so width, height and `first` must be even; the AVX2 count
  // is a multiple of 32.
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* p0 = bgra + row * stride;
    const std::uint8_t* p1 = p0 + stride;
    std::uint8_t* y0 = out.y + row * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* u = out.u + (row / 2) * out.u_stride;
    std::uint8_t* v = out.v + (row / 2) * out.v_stride;
    for (std::uint32_t x = first; x < width; x += 2) {
      const std::uint8_t* a = p0 + x * 4;
      const std::uint8_t* b = a + 4;
      const std::uint8_t* c = p1 + x * 4;
      const std::uint8_t* d = c + 4;
      y0[x] = luma_of(a[2], a[1], a[0]);
      y0[x + 1] = luma_of(b[2], b[1], b[0]);
      y1[x] = luma_of(c[2], c[1], c[0]);
      y1[x + 1] = luma_of(d[2], d[1], d[0]);
      int sr = a[2] + b[2] + c[2] + d[2];
      int sg = a[1] + b[1] + c[1] + d[1];
      int sb = a[0] + b[0] + c[0] + d[0];
      u[x / 2] = cb_of(sr, sg, sb);
      v[x / 2] = cr_of(sr, sg, sb);
    }
  }
}

bool has_avx2() {
  // Evaluated once per process. __builtin_cpu_init fills the feature data that
  // __builtin_cpu_supports reads.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
}  // namespace

std::uint8_t luma_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  float t = static_cast<float>(g) * 0.50390625f;
  t = std::fma(static_cast<float>(r), 0.2578125f, t);
  t = std::fma(static_cast<float>(b), 0.09765625f, t);
  // Example: white (255, 255, 255) gives 255 x 0.859375 + 16 = 235.14, stored as 235; black gives
  // 16.
  return clamp_truncate(t + 16.0f);
}

std::uint8_t cb_of(int sum_r, int sum_g, int sum_b) {
  // Each sum covers four pixels, so a quarter of it is the block's mean. For a grey block of 128s
  // the weights cancel and Cb is 128.
  float r = static_cast<float>(sum_r) * 0.25f;
  float g = static_cast<float>(sum_g) * 0.25f;
  float b = static_cast<float>(sum_b) * 0.25f;
  float t = g * -0.2890625f;
  t = std::fma(r, -0.1484375f, t);
  t = std::fma(b, 0.4375f, t);
  return clamp_truncate(t + 128.0f);
}

std::uint8_t cr_of(int sum_r, int sum_g, int sum_b) {
  float r = static_cast<float>(sum_r) * 0.25f;
  float g = static_cast<float>(sum_g) * 0.25f;
  float b = static_cast<float>(sum_b) * 0.25f;
  float t = g * -0.3671875f;
  t = std::fma(r, 0.4375f, t);
  t = std::fma(b, -0.0703125f, t);
  return clamp_truncate(t + 128.0f);
}

void bgra_to_i420_reference(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                            std::uint32_t height, const I420Planes& out) {
  convert_columns(bgra, stride, 0, width, height, out);
}

bool bgra_to_i420_fast_is_vectorised() { return has_avx2(); }

void bgra_to_i420_fast(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, const I420Planes& out) {
  std::uint32_t done = 0;
  if (has_avx2()) done = detail::bgra_to_i420_avx2_rows(bgra, stride, width, height, out);
  // Example: width 100 leaves columns 96 to 99 to the scalar loop. Without AVX2, done stays 0 and
  // the scalar loop converts everything.
  if (done < width) convert_columns(bgra, stride, done, width, height, out);
}

void bgra_to_i420_packed(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint8_t* i420) {
  // For 640 x 480, U starts at 307200 and V at 384000, for 460800 bytes in all; each chroma row is
  // width / 2 bytes.
  std::size_t luma = std::size_t{width} * height;
  std::size_t chroma = luma / 4;
  bgra_to_i420_fast(bgra, stride, width, height,
                    I420Planes{i420, width, i420 + luma, width / 2, i420 + luma + chroma, width / 2});
}

}  // namespace tamsvelo
