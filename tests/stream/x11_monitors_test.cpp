#include <gtest/gtest.h>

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

TEST(X11Monitors, NoDisplayGivesEmptyList) {
  ::setenv("DISPLAY", ":4999", 1);
  EXPECT_TRUE(list_monitors().empty());
}

}  // namespace
}  // namespace tamsvelo
