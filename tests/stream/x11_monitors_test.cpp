#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/monitors.hpp"
#include "support/xvfb.hpp"

namespace tamsvelo {
namespace {

TEST(X11Monitors, ListsRandrMonitorsSorted) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb not installed";
  testing::Xvfb x(3200, 1080);
  x.make_current();
  // The second monitor is defined first, so sorting (not definition order) must put it last.
  ASSERT_EQ(x.run("xrandr --setmonitor B 1280/340x1024/270+1920+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor A 1920/510x1080/290+0+0 none >/dev/null 2>&1"), 0);
  auto list = list_monitors();
  ASSERT_GE(list.size(), 2u);
  // Xvfb's own output monitor may be listed as well; the two defined ones must be in order.
  std::vector<MonitorInfo> defined;
  for (const auto& m : list)
    if ((m.width == 1920 && m.height == 1080) || (m.width == 1280 && m.height == 1024)) defined.push_back(m);
  ASSERT_EQ(defined.size(), 2u);
  EXPECT_EQ(defined[0].x, 0);
  EXPECT_TRUE(defined[0].primary);
  EXPECT_EQ(defined[1].x, 1920);
  EXPECT_FALSE(defined[1].primary);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, i);
    EXPECT_EQ(list[i].name.rfind("모니터 ", 0), 0u) << list[i].name;
  }
}

// A session opens the display from several threads at the same moment (its monitor list, its
// capture thread, its input). Without XAUTHORITY the display library builds the authority file's
// name from HOME in one buffer for the whole process, and replaces that buffer when HOME needs more
// room: with a longer HOME each round, every round's connections replace it while others use it.
TEST(X11Monitors, ThreadsListingAtOnceEachGetTheWholeList) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb not installed";
  testing::Xvfb x(2560, 1440);
  x.make_current();
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> home = saved("HOME");
  const std::optional<std::string> authority = saved("XAUTHORITY");
  ::unsetenv("XAUTHORITY");
  const std::vector<MonitorInfo> expected = list_monitors();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.front().width, 2560);

  constexpr int threads = 8;
  for (int round = 1; round <= 12 && !HasFailure(); ++round) {
    ::setenv("HOME", (home.value_or("/tmp") + "/" + std::string(static_cast<std::size_t>(round) * 8, 'h')).c_str(), 1);
    std::latch start(threads);
    std::vector<std::vector<MonitorInfo>> lists(threads);
    std::vector<std::thread> listing;
    for (int t = 0; t < threads; ++t)
      listing.emplace_back([&, t] {
        start.arrive_and_wait();
        lists[t] = list_monitors();
      });
    for (auto& t : listing) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(lists[t], expected) << "round " << round << ", thread " << t;
  }

  if (home) ::setenv("HOME", home->c_str(), 1);
  if (authority) ::setenv("XAUTHORITY", authority->c_str(), 1);
}

TEST(X11Monitors, NoDisplayGivesEmptyList) {
  ::setenv("DISPLAY", ":4999", 1);
  EXPECT_TRUE(list_monitors().empty());
}

}  // namespace
}  // namespace tamsvelo
