// The vectorised conversion. Every product of the single-precision formulas is a multiple of 1/1024
// well inside float's 24-bit mantissa, so they are exact; the same values come out of integer
// arithmetic:
//   Y = (66 R + 129 G + 25 B + 4096) >> 8
//   U = (-38 sR - 74 sG + 112 sB + 131072) >> 10      (sums over the 2 x 2 block)
//   V = (112 sR - 94 sG - 18 sB + 131072) >> 10
// and all of them are already inside 0 .. 255, so clamping never changes them.
#include <immintrin.h>

#include "stream/convert/bgra_to_i420.hpp"

namespace tamsvelo::detail {

namespace {

#define TAMSVELO_AVX2 __attribute__((target("avx2")))

TAMSVELO_AVX2 inline __m256i luma8(__m256i px, __m256i shuffle, __m256i coeff, __m256i ones, __m256i bias) {
  // Bytes B G R A -> B G R G, so that 129 G can be split over both byte pairs: 25 B + 100 G and
  // 66 R + 29 G each stay below the signed 16-bit limit.
  __m256i bgrg = _mm256_shuffle_epi8(px, shuffle);
  __m256i pairs = _mm256_maddubs_epi16(bgrg, coeff);
  __m256i sum = _mm256_madd_epi16(pairs, ones);
  return _mm256_srli_epi32(_mm256_add_epi32(sum, bias), 8);
}

TAMSVELO_AVX2 inline __m256i chroma8(__m256i px, __m256i coeff, __m256i ones) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(px, coeff), ones);
}

TAMSVELO_AVX2 inline __m256i pack_luma32(__m256i a, __m256i b, __m256i c, __m256i d, __m256i order) {
  __m256i ab = _mm256_packs_epi32(a, b);
  __m256i cd = _mm256_packs_epi32(c, d);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
}

}  // namespace

TAMSVELO_AVX2 std::uint32_t bgra_to_i420_avx2_rows(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                                   std::uint32_t height, const I420Planes& out) {
  const std::uint32_t done = width & ~31u;
  if (done == 0) return 0;
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                           0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i y_coeff = _mm256_set1_epi32(static_cast<int>(0x1D426419u));  // bytes 25, 100, 66, 29
  // bytes 112, -74, -38, 0 and -18, -94, 112, 0 (B G R A)
  const __m256i u_coeff = _mm256_set1_epi32(static_cast<int>(0x00DAB670u));
  const __m256i v_coeff = _mm256_set1_epi32(static_cast<int>(0x0070A2EEu));
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i y_bias = _mm256_set1_epi32(4096);
  const __m256i c_bias = _mm256_set1_epi32(131072);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* r0 = bgra + row * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = out.y + row * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* u = out.u + (row / 2) * out.u_stride;
    std::uint8_t* v = out.v + (row / 2) * out.v_stride;
    for (std::uint32_t x = 0; x < done; x += 32) {
      __m256i a[4], b[4];
      for (int k = 0; k < 4; ++k) {
        a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + (x + 8 * k) * 4));
        b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + (x + 8 * k) * 4));
      }
      __m256i ya = pack_luma32(luma8(a[0], shuffle, y_coeff, ones, y_bias), luma8(a[1], shuffle, y_coeff, ones, y_bias),
                               luma8(a[2], shuffle, y_coeff, ones, y_bias), luma8(a[3], shuffle, y_coeff, ones, y_bias),
                               order);
      __m256i yb = pack_luma32(luma8(b[0], shuffle, y_coeff, ones, y_bias), luma8(b[1], shuffle, y_coeff, ones, y_bias),
                               luma8(b[2], shuffle, y_coeff, ones, y_bias), luma8(b[3], shuffle, y_coeff, ones, y_bias),
                               order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), ya);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), yb);

      // Per-pixel weighted sums of both rows, then adjacent pixels: blocks come out as
      // lane 0: 0 1 4 5 | 8 9 12 13, lane 1: 2 3 6 7 | 10 11 14 15.
      __m256i us[4], vs[4];
      for (int k = 0; k < 4; ++k) {
        us[k] = _mm256_add_epi32(chroma8(a[k], u_coeff, ones), chroma8(b[k], u_coeff, ones));
        vs[k] = _mm256_add_epi32(chroma8(a[k], v_coeff, ones), chroma8(b[k], v_coeff, ones));
      }
      __m256i u01 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(us[0], us[1]), c_bias), 10);
      __m256i u23 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(us[2], us[3]), c_bias), 10);
      __m256i v01 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(vs[0], vs[1]), c_bias), 10);
      __m256i v23 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(vs[2], vs[3]), c_bias), 10);
      __m256i uv = _mm256_packus_epi16(_mm256_packs_epi32(u01, u23), _mm256_packs_epi32(v01, v23));
      __m128i lo = _mm256_castsi256_si128(uv);
      __m128i hi = _mm256_extracti128_si256(uv, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lo, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lo, hi));
    }
  }
  return done;
}

}  // namespace tamsvelo::detail
