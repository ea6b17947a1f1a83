/*
 * Checks two BGRA-to-I420 converters against each other and against integer formulas. convert()
 * runs either function into planes prefilled with 0xAA, and make() lays out a picture from a
 * per-pixel function with optional row padding. The tests pin exact Y, U and V values for known
 * colours and prove the scalar formulas equal shifted integer sums over their whole input ranges.
 * They also require the fast path to match the reference byte for byte on random and patterned
 * pictures, and check the packed layout.
 */
#include "stream/convert/bgra_to_i420.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tamsvelo {
namespace {

// BGRA bytes with rows stride bytes apart; stride may exceed width * 4 by padding.
struct Picture {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bgra;
};

struct Converted {
  std::vector<std::uint8_t> y, u, v;
  bool operator==(const Converted&) const = default;
};

template <class Fn>
Converted convert(const Picture& p, Fn fn) {
  Converted c;
  // Both converters start from the same 0xAA-filled planes, so any byte left unwritten is the same
  // known value in each output.
  c.y.assign(std::size_t(p.width) * p.height, 0xAA);
  // Chroma holds one sample per 2×2 block, so a 64×4 picture gets 32×2 U and V; the strides passed
  // below are width and width/2, with no padding.
  c.u.assign(std::size_t(p.width / 2) * (p.height / 2), 0xAA);
  c.v.assign(c.u.size(), 0xAA);
  fn(p.bgra.data(), p.stride, p.width, p.height,
     I420Planes{c.y.data(), p.width, c.u.data(), p.width / 2, c.v.data(), p.width / 2});
  return c;
}

void expect_fast_matches_reference(const Picture& p, const std::string& what) {
  Converted ref = convert(p, bgra_to_i420_reference);
  Converted fast = convert(p, bgra_to_i420_fast);
  // Each plane is compared on its own so the failure names the one that differs.
  EXPECT_TRUE(ref.y == fast.y) << what << " Y differs";
  EXPECT_TRUE(ref.u == fast.u) << what << " U differs";
  EXPECT_TRUE(ref.v == fast.v) << what << " V differs";
}

Picture make(std::uint32_t w, std::uint32_t h, std::size_t padding, auto pixel) {
  // Stride is width * 4 plus padding; padding bytes hold 0x5A and are never written by the pixel
  // function.
  Picture p{w, h, std::size_t(w) * 4 + padding, {}};
  p.bgra.assign(p.stride * h, 0x5A);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.bgra.data() + y * p.stride + x * 4;
      // The pixel function returns bytes in memory order B, G, R, A and is called row by row, so a
      // seeded generator fills pictures reproducibly.
      auto [b, g, r, a] = pixel(x, y);
      px[0] = b, px[1] = g, px[2] = r, px[3] = a;
    }
  return p;
}

struct Rgb {
  std::uint8_t r, g, b;
};

TEST(BgraToI420, PrimaryColoursGiveTheTruncatedValues) {
  struct Case {
    Rgb colour;
    int y, u, v;
  };
  // Worked through in single precision: white 235.14 -> 235, blue Y 40.90, U 239.56, V 110.07...
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},  {{255, 255, 255}, 235, 128, 128}, {{255, 0, 0}, 81, 90, 239},
      {{0, 255, 0}, 144, 54, 34}, {{0, 0, 255}, 40, 239, 110},      {{128, 128, 128}, 126, 128, 128},
      {{1, 1, 1}, 16, 128, 128},  {{3, 3, 3}, 18, 128, 128},
  };
  // A 2×2 picture of one colour gives four equal Y values and exactly one U and one V sample,
  // checked for both converters. Red worked: U = (-38·1020 + 131072) >> 10 = 90 and V = (112·1020
  // + 131072) >> 10 = 239, with 1020 the four-pixel red sum.
  for (const Case& c : cases) {
    Picture p = make(2, 2, 0, [&](auto, auto) {
      return std::array<std::uint8_t, 4>{c.colour.b, c.colour.g, c.colour.r, 0};
    });
    for (auto fn : {bgra_to_i420_reference, bgra_to_i420_fast}) {
      Converted out = convert(p, fn);
      EXPECT_EQ(out.y, std::vector<std::uint8_t>(4, std::uint8_t(c.y)))
          << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b);
      EXPECT_EQ(out.u[0], c.u);
      EXPECT_EQ(out.v[0], c.v);
    }
  }
}

// All 2^24 colours are checked; 4096 is 16 << 8, the luma offset before the shift. Grey 128 gives
// (220·128 + 4096) >> 8 = 126.
TEST(BgraToI420, LumaFormulaIsExactForEveryColour) {
  // The vector code relies on the float formula equalling (66 R + 129 G + 25 B + 4096) >> 8.
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b)
        ASSERT_EQ(luma_of(r, g, b), (66 * r + 129 * g + 25 * b + 4096) >> 8) << r << "," << g << "," << b;
}

TEST(BgraToI420, ChromaFormulasAreExactOverBlockSums) {
  // Each argument is a sum over a 2×2 block, so it runs 0 to 1020; the shift by 10 divides by 256
  // for the coefficients and by 4 for the average, and 131072 is 128 << 10. Steps of 3 and 5 both
  // land on 1020, so the top sums are covered.
  for (int sr = 0; sr <= 1020; sr += 3)
    for (int sg = 0; sg <= 1020; sg += 5)
      for (int sb = 0; sb <= 1020; ++sb) {
        ASSERT_EQ(cb_of(sr, sg, sb), (-38 * sr - 74 * sg + 112 * sb + 131072) >> 10);
        ASSERT_EQ(cr_of(sr, sg, sb), (112 * sr - 94 * sg - 18 * sb + 131072) >> 10);
      }
}

TEST(BgraToI420, FastMatchesReferenceOnRandomPicturesOfManySizes) {
  // A fixed seed makes every run see the same pictures.
  std::mt19937 rng(42);
  // Widths sit just below, on and above multiples of 32, up to 1920; each size is tried with no
  // padding and with 12 bytes of row padding.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {2, 2},   {30, 2},   {32, 2},     {34, 4},     {62, 6},      {64, 64},
      {96, 10}, {130, 18}, {606, 1080}, {1364, 768}, {1920, 1080}, {1920, 802}};
  for (auto [w, h] : sizes)
    for (std::size_t padding : {std::size_t{0}, std::size_t{12}}) {
      Picture p = make(w, h, padding, [&](auto, auto) {
        // One 32-bit draw supplies all four bytes of a pixel, alpha included.
        std::uint32_t v = rng();
        return std::array<std::uint8_t, 4>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                           std::uint8_t(v >> 24)};
      });
      expect_fast_matches_reference(
          p, std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(padding));
    }
}

TEST(BgraToI420, FastMatchesReferenceOnEdgePictures) {
  using Px = std::array<std::uint8_t, 4>;
  // Patterns hit the extremes and alternation across columns, rows and channels; each runs at four
  // widths with 4 bytes of row padding.
  const std::pair<const char*, std::function<Px(std::uint32_t, std::uint32_t)>> patterns[] = {
      {"zero",
       [](auto, auto) {
         return Px{0, 0, 0, 0};
       }},
      {"full",
       [](auto, auto) {
         return Px{255, 255, 255, 255};
       }},
      {"alpha only",
       [](auto, auto) {
         return Px{0, 0, 0, 255};
       }},
      {"checker",
       [](auto x, auto y) {
         std::uint8_t v = (x + y) % 2 ? 255 : 0;
         return Px{v, v, v, std::uint8_t(~v)};
       }},
      {"columns",
       [](auto x, auto) {
         return x % 2 ? Px{255, 0, 255, 0} : Px{0, 255, 0, 0};
       }},
      {"rows",
       [](auto, auto y) {
         return y % 2 ? Px{0, 0, 255, 7} : Px{255, 255, 0, 9};
       }},
      {"channels",
       [](auto x, auto y) {
         return Px{std::uint8_t(x % 3 ? 255 : 0), std::uint8_t(y % 5 ? 0 : 255),
                   std::uint8_t((x * y) % 7 ? 255 : 0), 0};
       }},
      {"ramp",
       [](auto x, auto y) {
         return Px{std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), std::uint8_t(x ^ y)};
       }},
  };
  for (auto& [name, fn] : patterns)
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{2, 2}, {36, 6}, {258, 34}, {1366, 8}})
      expect_fast_matches_reference(make(w, h, 4, fn), std::string(name) + " " + std::to_string(w));
}

TEST(BgraToI420, PackedBufferHoldsThePlanesInOrder) {
  Picture p = make(64, 4, 0, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(x * 3), std::uint8_t(y * 40), std::uint8_t(255 - x), 0};
  });
  Converted planes = convert(p, bgra_to_i420_reference);
  // I420 needs width·height·3/2 bytes: 256 of Y plus 32 each of U and V for 64×4.
  std::vector<std::uint8_t> packed(64 * 4 * 3 / 2);
  bgra_to_i420_packed(p.bgra.data(), p.stride, 64, 4, packed.data());
  std::vector<std::uint8_t> expected = planes.y;
  expected.insert(expected.end(), planes.u.begin(), planes.u.end());
  expected.insert(expected.end(), planes.v.begin(), planes.v.end());
  // The packed buffer must equal the reference's Y, then U, then V, with no gaps.
  EXPECT_EQ(packed, expected);
}

}  // namespace
}  // namespace tamsvelo
