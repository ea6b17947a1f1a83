/*
 * Checks the pure sizing and mapping helpers against tables of expected values. It covers the size
 * each capture path fits a screen to, the bit rate chosen for that size, where a screen pointer
 * lands in the scaled picture, and how a Windows error message is joined with its code.
 */
#include "stream/capture/fit.hpp"

#include <gtest/gtest.h>

#include "platform/windows/error_text.hpp"
#include "stream/capture/screen_source.hpp"

namespace tamsvelo {
namespace {

// Expected rates are three bits per output pixel with a floor of 2,000,000: 1366 x 768 gives
// 3,147,264, while 800 x 600 would give 1,440,000 and so gets the floor. Odd widths come out even,
// so 1365 becomes 1364.
TEST(Fit, SoftwareSizesAndBitRates) {
  struct Case {
    std::uint32_t w, h, out_w, out_h, rate;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 6'220'800},
      {3440, 1440, 1920, 802, 4'619'520},
      {1366, 768, 1366, 768, 3'147'264},
      {1365, 768, 1364, 768, 3'142'656},
      {1080, 1920, 606, 1080, 2'000'000},
      {1920, 1080, 1920, 1080, 6'220'800},
      {800, 600, 800, 600, 2'000'000},
      {7680, 4320, 1920, 1080, 6'220'800},
      {1, 1, 0, 0, 2'000'000},
  };
  for (const Case& c : cases) {
    OutputSize out = fit_software(c.w, c.h);
    EXPECT_EQ(out, (OutputSize{c.out_w, c.out_h})) << c.w << "x" << c.h;
    EXPECT_EQ(software_bit_rate(out.width, out.height), c.rate) << c.w << "x" << c.h;
  }
}

// Here rates are six bits per pixel with a floor of 4,000,000, so 2560 x 1440 gives 22,118,400.
// Sizes are capped at 3840 x 2160 instead of 1920 x 1080.
TEST(Fit, HardwareSizesAndBitRates) {
  struct Case {
    std::uint32_t w, h, out_w, out_h, rate;
  };
  const Case cases[] = {
      {2560, 1440, 2560, 1440, 22'118'400}, {5120, 1440, 3840, 1080, 24'883'200},
      {1365, 768, 1364, 768, 6'285'312},    {3840, 2160, 3840, 2160, 49'766'400},
      {7680, 4320, 3840, 2160, 49'766'400}, {1920, 1080, 1920, 1080, 12'441'600},
      {800, 600, 800, 600, 4'000'000},
  };
  for (const Case& c : cases) {
    OutputSize out = fit_hardware(c.w, c.h);
    EXPECT_EQ(out, (OutputSize{c.out_w, c.out_h})) << c.w << "x" << c.h;
    EXPECT_EQ(hardware_bit_rate(out.width, out.height), c.rate) << c.w << "x" << c.h;
  }
}

TEST(Fit, PointerMapsIntoThePictureTruncatingTowardZero) {
  CaptureRect rect{-1920, 0, 2560, 1440};
  EXPECT_EQ(map_pointer(-1920, 0, rect, 1920, 1080), std::make_pair(0, 0));
  EXPECT_EQ(map_pointer(640, 1439, rect, 1920, 1080), std::make_pair(1920, 1079));
  // Left of the rectangle (another monitor): negative, truncated toward zero.
  EXPECT_EQ(map_pointer(-1921, 10, rect, 1920, 1080), std::make_pair(0, 7));
  EXPECT_EQ(map_pointer(-1923, 10, rect, 1920, 1080), std::make_pair(-2, 7));
}

// Trailing whitespace and line breaks are trimmed, and an empty message leaves only the code.
TEST(ErrorText, MessageThenCodeInEightHexDigits) {
  EXPECT_EQ(windows::error_text_with_code("매개 변수가 틀립니다.\r\n ", 0x80070057),
            "매개 변수가 틀립니다. (0x80070057)");
  EXPECT_EQ(windows::error_text_with_code("", 0x887A0027), "0x887A0027");
  EXPECT_EQ(windows::error_text_with_code("x", 5), "x (0x00000005)");
}

}  // namespace
}  // namespace tamsvelo
