// The vectorised conversion. Every product of the single-precision formulas is a multiple of 1/1024
// well inside float's 24-bit mantissa, so they are exact; the same values come out of integer
// arithmetic:
//   Y = (66 R + 129 G + 25 B + 4096) >> 8
//   U = (-38 sR - 74 sG + 112 sB + 131072) >> 10 = (-19 sR - 37 sG + 56 sB + 65536) >> 9
//   V = (112 sR - 94 sG - 18 sB + 131072) >> 10 = (56 sR - 47 sG - 9 sB + 65536) >> 9
// (sums over the 2 x 2 block)
// and all of them are already inside 0 .. 255, so clamping never changes them.
#include <immintrin.h>

#include "stream/convert/bgra_to_i420.hpp"

namespace tamsvelo::detail {

namespace {

#define TAMSVELO_AVX2 __attribute__((target("avx2")))

// 16 pixels' Y from two vectors of 8. Bytes B G R A are first made B G R G, so that 129 G can be
// split over both byte pairs (25 B + 100 G and 66 R + 29 G each stay below the signed 16-bit
// limit); the pair sum (at most 56100) wraps in hadd but is right as an unsigned 16-bit value.
// Pixels come out as lane 0: 0-3 8-11, lane 1: 4-7 12-15.
TAMSVELO_AVX2 inline __m256i luma16(__m256i p0, __m256i p1, __m256i shuffle, __m256i coeff, __m256i bias) {
  __m256i s0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p0, shuffle), coeff);
  __m256i s1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p1, shuffle), coeff);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(s0, s1), bias), 8);
}

// Per pixel column of two rows: the chroma numerator with halved (all even) coefficients, within
// +-28560, so it packs into 16 bits exactly.
TAMSVELO_AVX2 inline __m256i chroma_column(__m256i top, __m256i bottom, __m256i coeff, __m256i ones) {
  return _mm256_madd_epi16(
      _mm256_add_epi16(_mm256_maddubs_epi16(top, coeff), _mm256_maddubs_epi16(bottom, coeff)), ones);
}

// Eight 2 x 2 block values from the columns of 16 pixels:
// lane 0: blocks 0 1 4 5, lane 1: blocks 2 3 6 7 (relative to the first pixel).
TAMSVELO_AVX2 inline __m256i chroma8(__m256i c0, __m256i c1, __m256i ones, __m256i bias) {
  __m256i sums = _mm256_madd_epi16(_mm256_packs_epi32(c0, c1), ones);
  return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), 9);
}

}  // namespace

TAMSVELO_AVX2 std::uint32_t bgra_to_i420_avx2_rows(const std::uint8_t* bgra, std::size_t stride,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const I420Planes& out) {
  const std::uint32_t done = width & ~31u;
  if (done == 0) return 0;
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                           0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i y_coeff = _mm256_set1_epi32(static_cast<int>(0x1D426419u));  // bytes 25, 100, 66, 29
  // Halved coefficients, bytes B G R A: 56, -37, -19, 0 and -9, -47, 56, 0.
  const __m256i u_coeff = _mm256_set1_epi32(static_cast<int>(0x00EDDB38u));
  const __m256i v_coeff = _mm256_set1_epi32(static_cast<int>(0x0038D1F7u));
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i y_bias = _mm256_set1_epi16(4096);
  const __m256i c_bias = _mm256_set1_epi32(65536);  // 131072 / 2, as the coefficients are halved
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* r0 = bgra + row * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = out.y + row * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* u = out.u + (row / 2) * out.u_stride;
    std::uint8_t* v = out.v + (row / 2) * out.v_stride;
    // Chroma of the row pair first, then each row's luma: separate passes keep every live value in
    // a register (one combined pass spills), and the rows are still in the first-level cache.
    for (std::uint32_t x = 0; x < done; x += 32) {
      __m256i uc[4], vc[4];
      for (int k = 0; k < 4; ++k) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + (x + 8 * k) * 4));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + (x + 8 * k) * 4));
        uc[k] = chroma_column(a, b, u_coeff, ones);
        vc[k] = chroma_column(a, b, v_coeff, ones);
      }
      __m256i u01 = chroma8(uc[0], uc[1], ones, c_bias);  // blocks 0 1 4 5 | 2 3 6 7
      __m256i u23 = chroma8(uc[2], uc[3], ones, c_bias);
      __m256i v01 = chroma8(vc[0], vc[1], ones, c_bias);
      __m256i v23 = chroma8(vc[2], vc[3], ones, c_bias);
      // Bytes: lane 0 U(0 1 4 5 8 9 12 13) V(same), lane 1 U(2 3 6 7 10 11 14 15) V(same); pairs of
      // blocks interleave back into order from the two lanes.
      __m256i uv = _mm256_packus_epi16(_mm256_packs_epi32(u01, u23), _mm256_packs_epi32(v01, v23));
      __m128i lo = _mm256_castsi256_si128(uv);
      __m128i hi = _mm256_extracti128_si256(uv, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lo, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lo, hi));
    }
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* src = half ? r1 : r0;
      std::uint8_t* dst = half ? y1 : y0;
      for (std::uint32_t x = 0; x < done; x += 32) {
        const __m256i* p = reinterpret_cast<const __m256i*>(src + x * 4);
        // Lane order 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31 before the permutation.
        __m256i ya = _mm256_packus_epi16(
            luma16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), shuffle, y_coeff, y_bias),
            luma16(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3), shuffle, y_coeff, y_bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permutevar8x32_epi32(ya, order));
      }
    }
  }
  return done;
}

}  // namespace tamsvelo::detail
