// Release versions: what parses and how they order.
#include <gtest/gtest.h>

#include "update/semver.hpp"

namespace tamsvelo {
namespace {

int order(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  if (!x || !y) return 99;
  auto c = compare_semver(*x, *y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.3.5", "0.3.6", -1},
      {"0.3.5", "0.3.5", 0},
      {"0.3.5", "0.4.0", -1},
      {"0.3.5", "1.0.0", -1},
      {"0.10.0", "0.9.9", 1},                // numbers, not text
      {"0.3.5-beta", "0.3.5", -1},           // a pre-release ranks below its release
      {"0.3.6-beta", "0.3.5", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},  // more identifiers rank higher
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numeric by value
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-Z", "1.0.0-a", -1},            // alphanumeric by bytes
      {"1.0.0+b1", "1.0.0+b2", -1},          // build metadata breaks the tie
      {"1.0.0", "1.0.0+b1", -1},
      {"1.0.0+b2", "1.0.1", -1},             // but only a tie
      {"1.0.0-a+z", "1.0.0-b+a", -1},
      {"1.0.0+9", "1.0.0+10", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(order(c.a, c.b), c.order);
    EXPECT_EQ(order(c.b, c.a), -c.order);
  }
}

TEST(SemVer, MalformedVersionsAreRefused) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a_b", "a.b.c",
                          "1.2.-3", "-1.2.3", "1.2.3-\xC3\xA9", "18446744073709551616.0.0", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  auto v = parse_semver("10.20.30-rc.1-x+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));  // leading zeros allowed in build
}

}  // namespace
}  // namespace tamsvelo
