/*
 * Checks how desktop outputs become the sorted, indexed monitor list, and how the Windows helpers
 * turn device names into display names.
 */
#include <gtest/gtest.h>

#include "platform/windows/output_names.hpp"
#include "stream/monitors.hpp"

namespace tamsvelo {
namespace {

// Builds an output from left, top, width and height, passing right and bottom edges: out(n, -1280,
// 100, 1280, 1024) ends at 0, 1124.
DesktopOutput out(std::string name, int l, int t, int w, int h) { return {std::move(name), l, t, l + w, t + h}; }

TEST(MonitorList, SortingAndPrimary) {
  struct Case {
    const char* name;
    std::vector<DesktopOutput> outputs;
    std::vector<MonitorInfo> expected;
  };
  // Expected entries read name, index, x, y, width, height, primary. Outputs sort by left edge,
  // then by top, and ties keep their order; each output at the origin is primary, so both mirrored
  // ones are.
  const Case cases[] = {
      {"none", {}, {}},
      {"left of primary comes first",
       {out("모니터 1", 0, 0, 1920, 1080), out("모니터 2", -1280, 100, 1280, 1024)},
       {{"모니터 2", 0, -1280, 100, 1280, 1024, false}, {"모니터 1", 1, 0, 0, 1920, 1080, true}}},
      {"stacked: upper first, above primary negative top",
       {out("모니터 1", 0, 0, 1920, 1080), out("모니터 3", 0, -1080, 1920, 1080)},
       {{"모니터 3", 0, 0, -1080, 1920, 1080, false}, {"모니터 1", 1, 0, 0, 1920, 1080, true}}},
      {"mirrored pair keeps enumeration order",
       {out("모니터 7", 0, 0, 800, 600), out("모니터 12", 0, 0, 800, 600)},
       {{"모니터 7", 0, 0, 0, 800, 600, true}, {"모니터 12", 1, 0, 0, 800, 600, true}}},
      {"no monitor at origin: none primary",
       {out("모니터 1", 10, 0, 800, 600)},
       {{"모니터 1", 0, 10, 0, 800, 600, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitors_from_outputs(c.outputs), c.expected) << c.name;
}

// Leading backslashes and dots are dropped, and each DISPLAY, wherever it stands, becomes the
// prefix; a name made only of those characters gives an empty string.
TEST(MonitorList, NameRule) {
  EXPECT_EQ(windows::monitor_name(R"(\\.\DISPLAY10)"), "모니터 10");
  EXPECT_EQ(windows::monitor_name(R"(\\.\WEIRD)"), "WEIRD");
  EXPECT_EQ(windows::monitor_name(R"(\.\.DISPLAY1DISPLAY2)"), "모니터 1모니터 2");
  EXPECT_EQ(windows::monitor_name(R"(x\DISPLAY1)"), R"(x\모니터 1)");
  EXPECT_EQ(windows::monitor_name(R"(\\..)"), "");
}

TEST(MonitorList, WideNames) {
  // Conversion stops at the first zero or at the given length. It turns a surrogate pair into one
  // code point and a lone surrogate into U+FFFD.
  const char16_t with_zero[32] = u"\\\\.\\DISPLAY1";
  EXPECT_EQ(windows::wide_name_to_string(with_zero, 32), R"(\\.\DISPLAY1)");
  char16_t full[32];
  for (auto& u : full) u = u'A';
  EXPECT_EQ(windows::wide_name_to_string(full, 32), std::string(32, 'A'));
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(windows::wide_name_to_string(unpaired, 5), "a\uFFFDb\uFFFD");
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(windows::wide_name_to_string(pair, 3), "\U0001F600");
  const char16_t korean[] = {u'모', 0};
  EXPECT_EQ(windows::wide_name_to_string(korean, 2), "모");
}

}  // namespace
}  // namespace tamsvelo
