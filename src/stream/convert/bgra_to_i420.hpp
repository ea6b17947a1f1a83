#pragma once
// BGRA (fourth byte ignored) to I420 with BT.601 limited-range coefficients in steps of 1/256,
// computed in single precision with fused multiply-adds and truncated (never rounded).
//
// Two implementations give identical bytes: the plain reference, and a vectorised one (AVX2 when
// the processor has it, otherwise the reference). Width and height must be even.
#include <cstddef>
#include <cstdint>

namespace tamsvelo {

struct I420Planes {
  std::uint8_t* y;
  std::size_t y_stride;
  std::uint8_t* u;
  std::size_t u_stride;
  std::uint8_t* v;
  std::size_t v_stride;
};

// Per-pixel / per-block formulas (the sums are of the four pixels of a 2 x 2 block).
std::uint8_t luma_of(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint8_t cb_of(int sum_r, int sum_g, int sum_b);
std::uint8_t cr_of(int sum_r, int sum_g, int sum_b);

void bgra_to_i420_reference(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                            std::uint32_t height, const I420Planes& out);
void bgra_to_i420_fast(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, const I420Planes& out);
// True when bgra_to_i420_fast uses vector instructions on this processor.
bool bgra_to_i420_fast_is_vectorised();

// Into one tightly packed buffer of width * height * 3 / 2 bytes (Y, then U, then V).
void bgra_to_i420_packed(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint8_t* i420);

}  // namespace tamsvelo
