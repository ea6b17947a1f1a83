#include "stream/capture/output_scaler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;
using Clock = OutputScaler::Clock;

TEST(OutputScaler, StepsHalveEachSideKeepItEvenAndStopAtTwoOrALongerSideUnder320) {
  struct Case {
    OutputSize fitted;
    std::vector<OutputSize> sizes;  // step 0, 1, ... as far as it may go
  };
  const Case cases[] = {
      {{1920, 1080}, {{1920, 1080}, {960, 540}, {480, 270}}},
      {{1366, 768}, {{1366, 768}, {682, 384}, {340, 192}}},
      {{1920, 802}, {{1920, 802}, {960, 400}, {480, 200}}},
      {{606, 1080}, {{606, 1080}, {302, 540}}},  // portrait: its longer side counts
      {{640, 360}, {{640, 360}, {320, 180}}},
      {{800, 600}, {{800, 600}, {400, 300}}},
      {{600, 400}, {{600, 400}}},
  };
  for (const Case& c : cases) {
    // Pictures far over any share, spread well apart: the size goes down as far as it may.
    OutputScaler scaler(c.fitted, 6'220'800);
    std::vector<OutputSize> seen = {scaler.size()};
    Clock::time_point t{};
    for (int i = 0; i < 40; ++i, t += 1s)
      if (scaler.encoded(2'000'000, false, t)) seen.push_back(scaler.size());
    const std::string name = std::to_string(c.fitted.width) + "x" + std::to_string(c.fitted.height);
    ASSERT_EQ(seen.size(), c.sizes.size()) << name;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], c.sizes[i]) << name << " step " << i;
      EXPECT_EQ(scaler.size_at(int(i)), c.sizes[i]) << name << " step " << i;
      EXPECT_EQ(seen[i].width % 2 + seen[i].height % 2, 0u) << name;
    }
  }
}

// One picture as the capture loop reports it.
struct Shot {
  Clock::duration after;  // since the one before
  std::size_t bytes;
  bool asked = false;
};

std::vector<Shot> repeat(int count, Shot shot) { return std::vector<Shot>(std::size_t(count), shot); }
std::vector<Shot> operator+(std::vector<Shot> a, const std::vector<Shot>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Single pictures as they come, at the fitted size: what makes a step down and what does not.
TEST(OutputScaler, StepsDownOnlyForARunOfPicturesFarOverTheirShareThatLasts) {
  struct Case {
    const char* name;
    std::vector<Shot> shots;
    int step_down_at;  // the picture after which the size steps down; -1: never
  };
  // At 6,220,800 bit/s a picture's share is 97,200 bytes.
  const Shot over{1200ms, 940'000};
  const Shot small{33ms, 4'000};
  const std::vector<Case> cases = {
      // The first picture is a key frame whatever the content; then three over in a row, 2.4 s.
      {"grain: each picture ~10 shares", repeat(6, over), 3},
      {"just over the share, 400 ms apart", repeat(8, {400ms, 100'000}), 4},
      {"just within the share", repeat(40, {130ms, 97'000}), -1},
      // Three over in a row, but within 1 s of the first: the run has to go on.
      {"a short burst", repeat(1, small) + repeat(3, {100ms, 200'000}) + repeat(30, small), -1},
      {"a longer burst", repeat(1, small) + repeat(12, {100ms, 200'000}) + repeat(30, small), 11},
      {"a key frame now and then",
       repeat(5, small) + repeat(1, {33ms, 300'000}) + repeat(59, small) + repeat(1, {33ms, 300'000}) +
           repeat(59, small),
       -1},
      {"big pictures broken by small ones",
       repeat(1, small) + repeat(2, over) + repeat(1, small) + repeat(2, over) + repeat(1, small) +
           repeat(2, over),
       -1},
      {"key frames the viewers asked for", repeat(10, {1200ms, 940'000, true}), -1},
      // Far over what a path of 1 Mbit/s carries in a share (15,625 bytes), but not over the
      // capture path's rate: however slowly they leave, the size stays.
      {"moderate pictures, however slowly they leave", repeat(10, {300ms, 40'000}), -1},
  };
  for (const Case& c : cases) {
    OutputScaler scaler({1920, 1080}, 6'220'800);
    Clock::time_point t{};
    int stepped_at = -1;
    for (std::size_t i = 0; i < c.shots.size(); ++i) {
      t += c.shots[i].after;
      if (scaler.encoded(c.shots[i].bytes, c.shots[i].asked, t)) {
        stepped_at = int(i);
        break;
      }
    }
    EXPECT_EQ(stepped_at, c.step_down_at) << c.name;
    EXPECT_EQ(scaler.step(), c.step_down_at < 0 ? 0 : 1) << c.name;
  }
}

// Content over time, its pictures' cost depending on the size they are made at, sent as the send
// budget lets them go: the next picture comes one frame period after the one before, or once the
// one before has drained at the budget's rate, whichever is later (a bucket without burst).
struct Phase {
  const char* what;
  std::chrono::milliseconds length;
  // Bytes of the n-th picture of the phase at each step (0: fitted, 1: half, 2: a quarter).
  std::function<std::size_t(int n, int step)> bytes;
  // Pictures come no closer than this (a desktop that changes only now and then sends seldom).
  std::chrono::milliseconds period = 33ms;
};

struct Change {
  double at_s;  // seconds from the start
  int step;
};

std::vector<Change> play(const std::vector<Phase>& phases, std::uint64_t rate_bps = 6'220'800) {
  OutputScaler scaler({1920, 1080}, rate_bps);
  std::vector<Change> changes;
  Clock::time_point t{};
  Clock::time_point phase_end{};
  for (const Phase& phase : phases) {
    phase_end += phase.length;
    for (int n = 0; t < phase_end; ++n) {
      const std::size_t bytes = phase.bytes(n, scaler.step());
      if (scaler.encoded(bytes, false, t))
        changes.push_back({std::chrono::duration<double>(t.time_since_epoch()).count(), scaler.step()});
      const auto drained = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(8.0 * double(bytes) / double(rate_bps)));
      t += std::max<Clock::duration>(phase.period, drained);
    }
  }
  return changes;
}

// Picture sizes as OpenH264 makes them with the path's settings (measured on 1920 x 1080 content
// scaled by box filter): a panning noise field is a scene-change key frame every time, ~940 KB,
// ~133 KB and ~40 KB at the three sizes; a desktop where a window is dragged or text scrolls sends
// P pictures of a few KB to ~15 KB at 1080p (at most ~40 KB for a whole screen of text scrolling
// fast) and a key frame of up to ~300 KB every 60 pictures.
std::size_t grain(int, int step) { return std::array<std::size_t, 3>{940'000, 133'000, 40'000}[step]; }
std::size_t pictures_with_key_frames(int n, int step, std::size_t p_at_1080) {
  const std::size_t at_1080 = n % 60 == 59 ? 300'000 : p_at_1080;
  return at_1080 >> (2 * step);
}
std::size_t window_drag(int n, int step) {
  return pictures_with_key_frames(n, step, 4'000 + std::size_t(n % 7) * 1'500);
}
std::size_t text_scrolling(int n, int step) { return pictures_with_key_frames(n, step, 15'000); }
std::size_t fast_full_screen_scrolling(int n, int step) { return pictures_with_key_frames(n, step, 40'000); }
std::size_t clock_ticking(int, int step) { return std::size_t(1'500) >> (2 * step); }

TEST(OutputScaler, GrainStepsDownDesktopsNeverAndTheSizeComesBackWithoutFlapping) {
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::vector<int> steps;     // the steps it goes to, in order
    double settled_by_s = 1e9;  // the last change comes before this
  };
  const std::vector<Case> cases = {
      // A few of its slow full-size pictures find it; from the smallest size on, more than five a
      // second fit the capture path's rate.
      {"grain for a minute: two steps down, none back", {{"grain", 60s, grain}}, {1, 2}, 8.0},
      {"a window dragged at 1080p", {{"drag", 60s, window_drag}}, {}},
      {"text scrolling at 1080p", {{"scroll", 60s, text_scrolling}}, {}},
      {"a whole screen of text scrolling fast", {{"fast scroll", 60s, fast_full_screen_scrolling}}, {}},
      {"a clock ticking on a still desktop", {{"clock", 60s, clock_ticking, 1000ms}}, {}},
      {"grain, then a still desktop: back up one step at a time",
       {{"grain", 20s, grain}, {"clock", 30s, clock_ticking, 1000ms}},
       {1, 2, 1, 0}},
      {"grain, then a window dragged: back up as well",
       {{"grain", 20s, grain}, {"drag", 30s, window_drag}},
       {1, 2, 1, 0}},
      {"grain, a pause, grain again",
       {{"grain", 20s, grain}, {"clock", 10s, clock_ticking, 1000ms}, {"grain", 20s, grain}},
       {1, 2, 1, 0, 1, 2}},
      // Content a quarter of whose cost fits: down once, and neither further nor back while it lasts.
      {"half-size pictures that fit, whose double would not",
       {{"mild", 60s,
         [](int, int step) {
           return std::array<std::size_t, 3>{150'000, 40'000, 11'000}[step];
         }}},
       {1}},
  };
  for (const Case& c : cases) {
    const std::vector<Change> changes = play(c.phases);
    std::vector<int> steps;
    for (const Change& ch : changes) steps.push_back(ch.step);
    EXPECT_EQ(steps, c.steps) << c.name;
    if (!changes.empty()) EXPECT_LT(changes.back().at_s, c.settled_by_s) << c.name;
    // Every step up comes at least the calm time after the step before it.
    for (std::size_t i = 1; i < changes.size(); ++i)
      if (changes[i].step < changes[i - 1].step)
        EXPECT_GE(changes[i].at_s - changes[i - 1].at_s, 3.0) << c.name;
  }
}

}  // namespace
}  // namespace tamsvelo
