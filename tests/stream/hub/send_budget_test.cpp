#include "stream/hub/send_budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "stream/hub/hub.hpp"

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;
using Clock = SendBudget::Clock;

TEST(SendBudget, RateIsTheCeilingCutToTheSlowestViewerStillReceiving) {
  struct Report {
    std::uint64_t id;
    std::uint64_t bps;
    bool receiving;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<std::uint64_t> left;
    std::uint64_t ceiling;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"no viewer has an estimate yet", {}, {}, 6'220'800, 6'220'800},
      {"one narrow viewer", {{1, 900'000, true}}, {}, 6'220'800, 900'000},
      {"a wide path never lifts the ceiling", {{1, 50'000'000, true}}, {}, 6'220'800, 6'220'800},
      {"the slowest of three", {{1, 4'000'000, true}, {2, 700'000, true}, {3, 2'000'000, true}}, {}, 6'220'800,
       700'000},
      {"a silent viewer does not hold back the others",
       {{1, 4'000'000, true}, {2, 300'000, false}},
       {},
       6'220'800,
       4'000'000},
      {"all silent: the slowest of them", {{1, 800'000, false}, {2, 300'000, false}}, {}, 6'220'800, 300'000},
      {"a viewer that left no longer counts", {{1, 4'000'000, true}, {2, 500'000, true}}, {2}, 6'220'800, 4'000'000},
      {"a later report replaces the earlier one", {{1, 500'000, true}, {1, 3'000'000, true}}, {}, 6'220'800,
       3'000'000},
  };
  for (const Case& c : cases) {
    SendBudget budget;
    for (const Report& r : c.reports) budget.report(r.id, r.bps, r.receiving);
    for (auto id : c.left) budget.leave(id);
    EXPECT_EQ(budget.rate(c.ceiling), c.expected) << c.name;
  }
}

// Pictures of a fixed size offered on every 33 ms tick: what the bucket lets through over 20 s stays
// at the rate (plus the burst allowance and one picture), whatever the picture size.
TEST(SendBudget, TheBucketKeepsWhatIsSentToTheRate) {
  for (std::size_t picture : {2'000u, 20'000u, 150'000u}) {
    SendBudget budget;
    budget.report(7, 1'000'000, true);
    ASSERT_EQ(budget.rate(6'220'800), 1'000'000u);
    const auto start = Clock::time_point{} + 1h;
    std::uint64_t bits = 0;
    int pictures = 0;
    for (auto now = start; now < start + 20s; now += 33'333us) {
      if (!budget.allows(now)) continue;
      budget.spent(picture, now);
      bits += 8 * picture;
      ++pictures;
    }
    const double limit = 1'000'000.0 * (20.0 + 0.1) + 8.0 * picture;
    EXPECT_LE(static_cast<double>(bits), limit) << picture;
    // Nor does it waste the rate: it lets through what is offered, up to the rate.
    const double offered = 8.0 * static_cast<double>(picture) * 600;
    EXPECT_GE(static_cast<double>(bits), std::min(offered, 1'000'000.0 * 20.0) * 0.9) << picture;
    if (picture == 2'000) {
      EXPECT_GE(pictures, 600) << "pictures within the rate are never held back";
    }
  }
}

TEST(SendBudget, AKeyFrameSkipsTicksUntilItHasDrainedAndLateTicksAreNotMadeUp) {
  SendBudget budget;
  budget.report(1, 500'000, true);
  budget.rate(6'220'800);
  const auto t0 = Clock::time_point{} + 1h;
  ASSERT_TRUE(budget.allows(t0));
  budget.spent(125'000, t0);  // 1 Mbit: two seconds at 500 kbit/s
  EXPECT_FALSE(budget.allows(t0 + 1s));
  EXPECT_FALSE(budget.allows(t0 + 1800ms));
  EXPECT_TRUE(budget.allows(t0 + 1900ms));  // within the 100 ms burst allowance
  // A long quiet spell earns no credit: the bucket is empty, not negative.
  budget.spent(1'000, t0 + 10s);
  budget.spent(31'250, t0 + 10s);  // 250 kbit: half a second
  EXPECT_FALSE(budget.allows(t0 + 10s + 200ms));
}

// The pictures made before any path was measured left unpaced and what a narrow path could not
// carry of them is gone: the first estimate empties the bucket, so the key frame the viewer then asks
// for goes at once. Later viewers join a paced stream: their first estimate empties nothing, nor
// does a first estimate of a path wide enough to have carried them.
TEST(SendBudget, TheFirstEstimateOfAHubEmptiesTheBucketAndLaterOnesDoNot) {
  SendBudget budget;
  const auto t0 = Clock::time_point{} + 1h;
  ASSERT_EQ(budget.rate(6'220'800), 6'220'800u);
  budget.spent(126'000, t0);  // the first key frame, ~1 Mbit
  EXPECT_FALSE(budget.allows(t0 + 10ms)) << "the capture path's own rate still holds it";
  budget.report(1, 360'000, true);
  ASSERT_EQ(budget.rate(6'220'800), 360'000u);
  EXPECT_TRUE(budget.allows(t0 + 20ms));

  // The key frame asked for is held against what follows, at the path's rate (~2.1 s).
  budget.spent(94'000, t0 + 20ms);
  EXPECT_FALSE(budget.allows(t0 + 1s));
  budget.report(2, 2'000'000, true);
  budget.report(1, 360'000, true);
  EXPECT_FALSE(budget.allows(t0 + 1500ms)) << "a second viewer's first estimate";
  EXPECT_FALSE(budget.allows(t0 + 1900ms));
  EXPECT_TRUE(budget.allows(t0 + 2100ms));

  // Every viewer gone, the next one's first estimate finds the hub unmeasured again.
  budget.spent(94'000, t0 + 3s);
  budget.leave(1);
  budget.leave(2);
  EXPECT_FALSE(budget.allows(t0 + 3s + 10ms));
  budget.report(3, 500'000, true);
  EXPECT_TRUE(budget.allows(t0 + 3s + 20ms));

  // A first estimate as wide as the capture path's rate: the path carried the first pictures, and
  // they count against that rate.
  SendBudget wide;
  ASSERT_EQ(wide.rate(6'220'800), 6'220'800u);
  wide.spent(940'000, t0);  // a full-motion key frame, 7.5 Mbit
  wide.report(1, 80'000'000, true);
  EXPECT_FALSE(wide.allows(t0 + 500ms));
  EXPECT_TRUE(wide.allows(t0 + 1100ms));
}

// A desktop of 15 KB pictures on every tick with a ~110 KB key frame every 60 of them (the
// encoder's periodic key frame): on a path wider than the encoder's target the key frame leaves in
// its own time and no tick after it is skipped; on a path just at the target the bucket still
// holds the next pictures back until the key frame has drained, and what is sent keeps to it.
TEST(SendBudget, AKeyFrameOnAWidePathIsNotFollowedBySkippedTicks) {
  struct Case {
    const char* name;
    std::uint64_t estimate;
    bool skips;
  };
  const Case cases[] = {
      {"a path four times the target", 25'000'000, false},
      {"a path twice the target", 12'500'000, false},
      {"a path just at the target", 6'220'800, true},
      {"a path below the target", 4'000'000, true},
  };
  for (const Case& c : cases) {
    SendBudget budget;
    budget.report(1, c.estimate, true);
    const auto start = Clock::time_point{} + 1h;
    int skipped = 0;
    int picture = 0;
    std::uint64_t bits = 0;
    for (auto now = start; now < start + 20s; now += 33'333us) {
      budget.rate(6'220'800);
      if (!budget.allows(now)) {
        ++skipped;
        continue;
      }
      const std::size_t bytes = picture++ % 60 == 0 ? 110'000 : 15'000;
      budget.spent(bytes, now);
      bits += 8 * bytes;
    }
    EXPECT_EQ(skipped > 0, c.skips) << c.name << ": " << skipped << " skipped";
    const double rate = std::min<double>(static_cast<double>(c.estimate), 6'220'800);
    EXPECT_LE(static_cast<double>(bits), rate * (20.0 + 0.2) + 8.0 * 110'000) << c.name;
  }
}

// However wide the path, the capture path's own rate bounds what is sent: pictures far above it on
// every tick (an encoder that cannot keep to its target on full-motion content) stay near that
// rate over every one-second window, not at what the path would take.
TEST(SendBudget, OnAWidePathTheCapturePathsRateStillBoundsEverySecond) {
  const double ceiling = 6'220'800;
  for (const std::uint64_t estimate : {12'500'000u, 25'000'000u, 100'000'000u}) {
    for (const std::size_t picture : {50'000u, 200'000u, 400'000u, 940'000u}) {
      SendBudget budget;
      budget.report(1, estimate, true);
      const auto start = Clock::time_point{} + 1h;
      std::vector<std::pair<Clock::time_point, std::size_t>> sent;
      for (auto now = start; now < start + 20s; now += 33'333us) {
        budget.rate(static_cast<std::uint64_t>(ceiling));
        if (!budget.allows(now)) continue;
        budget.spent(picture, now);
        sent.emplace_back(now, picture);
      }
      double busiest = 0;
      for (std::size_t first = 0; first < sent.size(); ++first) {
        double bits = 0;
        for (std::size_t i = first; i < sent.size() && sent[i].first < sent[first].first + 1s; ++i)
          bits += 8.0 * static_cast<double>(sent[i].second);
        busiest = std::max(busiest, bits);
      }
      // A second holds what the rate drains, what the bucket may be over (100 ms of the path, at
      // most 200 ms of the rate) and the picture that took it over.
      EXPECT_LE(busiest, 1.2 * ceiling + 8.0 * static_cast<double>(picture)) << estimate << " bit/s, " << picture << " bytes";
      // Nor is the rate wasted: the pictures fill it.
      EXPECT_GE(8.0 * static_cast<double>(picture * sent.size()), 0.8 * ceiling * 20) << estimate << ", " << picture;
    }
  }
}

// The first picture went out while the estimate was still the starting one; the viewer's path is
// then measured far wider. The bucket drains at the new estimate at once: it does not wait for the
// next encode (which it would itself hold back) to learn it, nor does a path that narrows wait.
TEST(SendBudget, TheBucketDrainsAtTheLatestEstimate) {
  SendBudget budget;
  const auto t0 = Clock::time_point{} + 1h;
  budget.report(1, 255'000, true);
  ASSERT_EQ(budget.rate(6'220'800), 255'000u);
  ASSERT_TRUE(budget.allows(t0));
  budget.spent(127'000, t0);  // a 1 Mbit key frame: four seconds at the starting estimate
  EXPECT_FALSE(budget.allows(t0 + 100ms));
  budget.report(1, 21'000'000, true);
  // 100 ms at the starting estimate, then 50 ms at the budget (the capture path's rate, not the
  // path's 21 Mbit/s): 0.68 Mbit left, within what the wide path takes at once.
  EXPECT_TRUE(budget.allows(t0 + 150ms));
  EXPECT_EQ(budget.rate(6'220'800), 6'220'800u);
  budget.spent(127'000, t0 + 150ms);
  budget.report(1, 500'000, true);
  EXPECT_FALSE(budget.allows(t0 + 1s));
  // 1.70 Mbit at 500 kbit/s, less the 50 kbit that path takes at once: 3.29 s.
  EXPECT_FALSE(budget.allows(t0 + 150ms + 3250ms));
  EXPECT_TRUE(budget.allows(t0 + 150ms + 3300ms));
}

TEST(SendBudget, NothingIsHeldBackBeforeARateIsSet) {
  SendBudget budget;
  const auto t0 = Clock::time_point{} + 1h;
  budget.spent(10'000'000, t0);
  EXPECT_TRUE(budget.allows(t0));
  EXPECT_EQ(budget.current(), std::nullopt);
  budget.report(3, 800'000, true);
  EXPECT_EQ(budget.current(), std::nullopt) << "a report alone sets no rate";
  budget.rate(6'220'800);
  EXPECT_EQ(budget.current(), std::optional<std::uint64_t>(800'000));
}

TEST(SendBudget, ASubscriberThatLeavesTheHubLeavesTheBudget) {
  auto [sender, receiver] = make_frame_channel();
  auto worker = set_capture_worker([](std::shared_ptr<Hub> hub, std::uint64_t) {
    while (!hub->stopped.load()) std::this_thread::sleep_for(1ms);
  });
  Subscription a = subscribe(4711, sender, nullptr);
  Subscription b = subscribe(4711, sender, nullptr);
  auto hub = a.hub();
  hub->budget.report(a.id(), 400'000, true);
  hub->budget.report(b.id(), 2'000'000, true);
  EXPECT_EQ(hub->budget.rate(6'000'000), 400'000u);
  unsubscribe(a);
  EXPECT_EQ(hub->budget.rate(6'000'000), 2'000'000u);
  unsubscribe(b);
  set_capture_worker(worker);
}

}  // namespace
}  // namespace tamsvelo
