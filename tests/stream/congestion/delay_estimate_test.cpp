#include "stream/congestion/delay_estimate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "stream/congestion/retransmission_budget.hpp"

namespace tamsvelo::congestion {
namespace {
using namespace std::chrono_literals;

// A path with a bottleneck of `capacity_bps` (0: none) behind a drop-tail queue of `queue`, a
// one-way delay and random loss. The viewer reports every 100 ms what arrived.
struct Path {
  std::uint64_t capacity_bps = 0;
  Clock::duration queue = 200ms;
  Clock::duration delay = 10ms;
  double loss = 0;
  // A first picture of this size sent whole at the start, before the paced pictures.
  std::size_t first_picture = 0;
  // Its parameter sets leave in a small packet of their own this long before its slices.
  Clock::duration parameter_sets_ahead = 0ms;
  // A picture of this size (a key frame) instead of the usual one every `key_frame_every`.
  std::size_t key_frame = 0;
  Clock::duration key_frame_every = 0s;
  // While this returns true, nothing gets through (a cut).
  std::function<bool(Clock::time_point)> cut = [](Clock::time_point) { return false; };
};

struct Outcome {
  double sent_bps = 0;  // media and retransmissions alike, over the whole run
  std::uint64_t final_estimate = 0;
  std::uint64_t lowest_after_start = UINT64_MAX;
  double acked_bps = 0;
};

// A sender that makes a picture every 33 ms of what the estimate allows (the media share of it,
// at most `ceiling_bps`), cuts it into 1200-byte packets and paces them at 1.2 times the estimate.
Outcome simulate(const Path& path, Clock::duration length, std::uint64_t ceiling_bps = 6'220'800,
             std::function<void(Clock::time_point, DelayBasedEstimate&)> watch = {}) {
  DelayBasedEstimate estimate;
  Pacer pacer;
  std::mt19937 random(42);
  std::uniform_real_distribution<double> uniform(0, 1);
  const auto start = Clock::time_point{} + 1h;
  Clock::time_point busy_until = start;
  struct Arrival {
    std::uint16_t sequence;
    std::optional<Clock::time_point> at;
  };
  std::deque<Arrival> in_flight;  // in sequence order
  std::deque<std::pair<Clock::time_point, TransportFeedback>> feedback_on_way;
  std::deque<std::pair<Clock::time_point, std::size_t>> to_send;
  std::uint16_t sequence = 0;
  std::uint64_t sent_bytes = 0;
  Outcome run;
  if (path.first_picture > 0 && path.parameter_sets_ahead > 0ms) to_send.emplace_back(start, 73);
  for (std::size_t bytes = path.first_picture; bytes > 0;) {
    const std::size_t packet = std::min<std::size_t>(bytes, 1200);
    to_send.emplace_back(start + path.parameter_sets_ahead, packet);
    bytes -= packet;
  }
  auto next_picture = start + (path.first_picture > 0 ? 33'333us : 0us);
  auto next_feedback = start + 100ms;
  for (auto now = start; now < start + length; now += 1ms) {
    if (now >= next_picture) {
      next_picture += 33'333us;
      const double media = std::min<double>(static_cast<double>(ceiling_bps),
                                            (1 - RetransmissionBudget::share) * static_cast<double>(estimate.estimate_bps()));
      auto bytes = static_cast<std::size_t>(media / 30 / 8);
      if (path.key_frame_every > 0s && (now - start) % path.key_frame_every < 33'333us) bytes = path.key_frame;
      while (bytes > 0) {
        const std::size_t packet = std::min<std::size_t>(bytes, 1200);
        to_send.emplace_back(pacer.slot(packet, now, estimate.estimate_bps() * 12 / 10), packet);
        bytes -= packet;
      }
    }
    while (!to_send.empty() && to_send.front().first <= now) {
      const std::size_t bytes = to_send.front().second;
      to_send.pop_front();
      estimate.on_sent(sequence, bytes, now);
      sent_bytes += bytes;
      Arrival a{sequence++, std::nullopt};
      const bool lost = uniform(random) < path.loss || path.cut(now);
      if (!lost) {
        if (path.capacity_bps == 0) {
          a.at = now + path.delay;
        } else {
          const auto begin = std::max(now, busy_until);
          if (begin - now <= path.queue) {
            busy_until = begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(8.0 * bytes / path.capacity_bps));
            a.at = busy_until + path.delay;
          }
        }
      }
      in_flight.push_back(a);
    }
    if (now >= next_feedback) {
      next_feedback += 100ms;
      // Everything sent up to the newest packet that has arrived by now is reported.
      std::size_t reported = 0;
      for (std::size_t i = 0; i < in_flight.size(); ++i)
        if (in_flight[i].at && *in_flight[i].at <= now) reported = i + 1;
      if (reported > 0 && !path.cut(now)) {
        TransportFeedback fb;
        fb.base_sequence = in_flight.front().sequence;
        for (std::size_t i = 0; i < reported; ++i) {
          const auto& a = in_flight[i];
          PacketStatus status{a.sequence, std::nullopt};
          if (a.at && *a.at <= now) status.arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(*a.at - start).count();
          fb.packets.push_back(status);
        }
        in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(reported));
        feedback_on_way.emplace_back(now + path.delay, std::move(fb));
      }
    }
    while (!feedback_on_way.empty() && feedback_on_way.front().first <= now) {
      estimate.on_feedback(feedback_on_way.front().second, now);
      feedback_on_way.pop_front();
    }
    estimate.on_tick(now);
    if (now > start + 5s) run.lowest_after_start = std::min(run.lowest_after_start, estimate.estimate_bps());
    if (watch) watch(now, estimate);
  }
  run.sent_bps = 8.0 * static_cast<double>(sent_bytes) / std::chrono::duration<double>(length).count();
  run.final_estimate = estimate.estimate_bps();
  run.acked_bps = static_cast<double>(estimate.acked_bps(start + length).value_or(0));
  return run;
}

TEST(DelayBasedEstimate, ANarrowLinkIsFoundAndNotOverfilled) {
  for (std::uint64_t link : {500'000u, 1'000'000u, 3'000'000u}) {
    Path path;
    path.capacity_bps = link;
    Outcome run = simulate(path, 60s);
    EXPECT_LE(run.sent_bps, 1.1 * static_cast<double>(link)) << link;
    EXPECT_GE(run.sent_bps, 0.5 * static_cast<double>(link)) << link;
    EXPECT_LE(run.final_estimate, 1.5 * static_cast<double>(link)) << link;
    EXPECT_GE(run.lowest_after_start, 0.3 * static_cast<double>(link)) << link;
  }
}

// The first picture (a 100 KB key frame) leaves whole: what of it arrives, and how fast, sets the
// estimate at once, a little below the path's rate; without a bottleneck it stays above the
// capture path's rate. Later the estimate keeps to the path. Its parameter sets, sent alone a little
// ahead of it, change none of that.
TEST(DelayBasedEstimate, TheFirstPictureSentWholeProbesThePath) {
  struct Case {
    std::uint64_t link;  // 0: no bottleneck
    double low, high;    // the estimate 1 s after the start, as a share of the link (or in bit/s)
    Clock::duration parameter_sets_ahead;
  };
  const Case cases[] = {{500'000, 0.6, 1.0, 0ms}, {1'000'000, 0.6, 1.0, 0ms}, {3'000'000, 0.6, 1.0, 0ms},
                        {0, 8e6, 1e9, 0ms},       {500'000, 0.6, 1.0, 17ms}, {1'000'000, 0.6, 1.0, 17ms},
                        {0, 8e6, 1e9, 17ms}};
  for (const Case& c : cases) {
    Path path;
    path.capacity_bps = c.link;
    path.first_picture = 100'000;
    path.parameter_sets_ahead = c.parameter_sets_ahead;
    SCOPED_TRACE(testing::Message() << "link " << c.link << ", parameter sets "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(c.parameter_sets_ahead).count()
                                    << " ms ahead");
    std::uint64_t at_one_second = 0;
    std::uint64_t lowest_in_first_seconds = UINT64_MAX;
    const auto start = Clock::time_point{} + 1h;
    Outcome run = simulate(path, 20s, 6'220'800, [&](Clock::time_point now, DelayBasedEstimate& e) {
      if (now == start + 1s) at_one_second = e.estimate_bps();
      if (now >= start + 1s && now < start + 3s)
        lowest_in_first_seconds = std::min(lowest_in_first_seconds, e.estimate_bps());
    });
    const double scale = c.link ? static_cast<double>(c.link) : 1.0;
    EXPECT_GE(static_cast<double>(at_one_second), c.low * scale) << c.link;
    EXPECT_LE(static_cast<double>(at_one_second), c.high * scale) << c.link;
    // The queue the burst made for itself is not taken for an overused path.
    EXPECT_GE(static_cast<double>(lowest_in_first_seconds), c.low * scale) << c.link;
    if (c.link) {
      EXPECT_LE(run.sent_bps, 1.1 * static_cast<double>(c.link)) << c.link;
      EXPECT_GE(run.lowest_after_start, 0.3 * static_cast<double>(c.link)) << c.link;
    }
  }
}

// A light desktop behind a 2 Mbit/s link sends a 100 KB key frame now and then, paced at the
// estimate: its packets queue at the link and the estimate may see over-use. It comes down to a
// margin below what the link was seen to carry while the queue stood, not to a share of the
// light desktop's average (the increase, held to half again what arrives, could not climb out).
TEST(DelayBasedEstimate, OverUseFromABurstCutsToAMarginBelowWhatThePathCarried) {
  Path path;
  path.capacity_bps = 2'000'000;
  path.first_picture = 100'000;
  path.key_frame = 100'000;
  path.key_frame_every = 4s;
  std::uint64_t lowest = UINT64_MAX;
  const auto start = Clock::time_point{} + 1h;
  Outcome run = simulate(path, 30s, 300'000, [&](Clock::time_point now, DelayBasedEstimate& e) {
    if (now >= start + 1s) lowest = std::min(lowest, e.estimate_bps());
  });
  EXPECT_LT(run.acked_bps, 600'000) << "a light desktop";
  EXPECT_LE(run.sent_bps, 1.1 * 2'000'000);
  EXPECT_GE(static_cast<double>(lowest), 0.7 * 2'000'000);
}

// What the path carried while a queue stood ahead of the packets: a picture's packets queued
// behind each other at a bottleneck arrive at its rate, whatever the quiet between pictures; packets
// that met no queue say nothing of the path.
TEST(DelayBasedEstimate, TheRateAQueueDrainsAtIsThePathsOwn) {
  struct Case {
    const char* name;
    int per_picture;                // packets of 1200 bytes, sent together
    Clock::duration between;        // from one picture to the next
    std::uint64_t bottleneck_bps;   // 0: none, each packet arrives 10 ms after it left
    std::optional<double> drained;  // expected, within 5 %
  };
  const Case cases[] = {
      {"pictures of 6 packets every 100 ms through 2 Mbit/s", 6, 100ms, 2'000'000, 2e6},
      {"pictures of 10 packets every 300 ms through 1 Mbit/s", 10, 300ms, 1'000'000, 1e6},
      {"single packets every 20 ms, no queue", 1, 20ms, 0, std::nullopt},
      {"single packets every 20 ms through 2 Mbit/s, no queue forms", 1, 20ms, 2'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    DelayBasedEstimate estimate;
    const auto start = Clock::time_point{} + 1h;
    std::uint16_t sequence = 0;
    Clock::time_point free_at = start;
    Clock::time_point now = start;
    // Each picture's feedback comes as the next picture leaves (all of it has arrived by then).
    for (int picture = 0; picture < 20; ++picture, now += c.between) {
      TransportFeedback fb;
      fb.base_sequence = sequence;
      for (int i = 0; i < c.per_picture; ++i) {
        estimate.on_sent(sequence, 1200, now);
        Clock::time_point arrival = now + 10ms;
        if (c.bottleneck_bps) {
          free_at = std::max(free_at, now) + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(1200.0 * 8 / static_cast<double>(c.bottleneck_bps)));
          arrival = free_at + 10ms;
        }
        fb.packets.push_back({sequence++, std::chrono::duration_cast<std::chrono::microseconds>(arrival - start).count()});
      }
      estimate.on_feedback(fb, now + c.between - 1ms);
    }
    const auto drained = estimate.drained_bps();
    const auto acked = estimate.acked_bps(now);
    if (!c.drained) {
      EXPECT_EQ(drained, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(drained) << c.name;
    EXPECT_NEAR(static_cast<double>(*drained), *c.drained, 0.05 * *c.drained) << c.name;
    ASSERT_TRUE(acked) << c.name;
    EXPECT_LT(static_cast<double>(*acked), 0.5 * static_cast<double>(*drained)) << c.name << ": the quiet between pictures";
  }
}

// What leaves ahead of the first picture's burst, too little to measure anything (the stream's
// first packet can leave tens of milliseconds before the rest), is passed over: the burst that
// follows is the probe, and feedback on the early packets, before or during the burst, ends
// nothing. The burst arrives 1 ms a packet of 1200 bytes: 9.6 Mbit/s.
TEST(DelayBasedEstimate, PacketsAheadOfTheFirstBurstDoNotSpoilTheProbe) {
  struct Case {
    const char* name;
    int early;                              // packets before the burst
    std::chrono::milliseconds burst_after;  // the burst's first packet, after the stream's first
    std::chrono::milliseconds heard_at;     // feedback naming the early packets
  };
  const Case cases[] = {
      {"one packet, its feedback before the burst", 1, 30ms, 10ms},
      {"two packets, their feedback while the burst leaves", 2, 20ms, 25ms},
      {"no packet ahead", 0, 0ms, 5ms},
  };
  for (const Case& c : cases) {
    DelayBasedEstimate estimate;
    const auto t0 = Clock::time_point{} + 1h;
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < c.early; ++i) sent.push_back(t0 + std::chrono::microseconds(500 * i));
    for (int i = 0; i < 80; ++i) sent.push_back(t0 + c.burst_after + std::chrono::microseconds(300 * i));
    bool heard = false;
    auto feedback_up_to = [&](std::size_t count, std::size_t from, Clock::time_point now) {
      TransportFeedback fb;
      fb.base_sequence = static_cast<std::uint16_t>(from);
      for (std::size_t s = from; s < count; ++s) {
        const auto arrival = s < static_cast<std::size_t>(c.early) ? static_cast<std::int64_t>(s) * 1000
                                                                   : 50'000 + static_cast<std::int64_t>(s) * 1000;
        fb.packets.push_back(PacketStatus{static_cast<std::uint16_t>(s), arrival});
      }
      estimate.on_feedback(fb, now);
    };
    for (std::size_t s = 0; s < sent.size(); ++s) {
      if (!heard && sent[s] >= t0 + c.heard_at && c.early > 0) {
        feedback_up_to(static_cast<std::size_t>(c.early), 0, t0 + c.heard_at);
        heard = true;
      }
      estimate.on_sent(static_cast<std::uint16_t>(s), 1200, sent[s]);
    }
    feedback_up_to(sent.size(), heard ? static_cast<std::size_t>(c.early) : 0, t0 + 150ms);
    const auto bps = static_cast<double>(estimate.estimate_bps());
    EXPECT_GT(bps, 0.7 * 9.6e6) << c.name;
    EXPECT_LT(bps, 9.6e6) << c.name;
  }
}

TEST(DelayBasedEstimate, RandomLossAloneDoesNotLowerIt) {
  for (double loss : {0.05, 0.10, 0.20}) {
    Path path;
    path.loss = loss;
    Outcome run = simulate(path, 30s);
    // It climbs to what the sender uses and stays there: the picture keeps the capture path's rate.
    EXPECT_GE(run.final_estimate, 6'220'800u) << loss;
    EXPECT_GE(run.lowest_after_start, 4'000'000u) << loss;
  }
}

// A cut of the path: it counts as not receiving within the feedback timeout, the estimate it had
// stays (a silence says nothing of what the path carries), and once feedback comes again it counts
// as receiving and says once that the viewer lost what was sent meanwhile.
TEST(DelayBasedEstimate, ASilentPathCountsAsNotReceivingKeepsItsEstimateAndSaysWhenItAnswersAgain) {
  Path path;
  path.capacity_bps = 2'000'000;
  const auto start = Clock::time_point{} + 1h;
  path.cut = [start](Clock::time_point now) { return now >= start + 20s && now < start + 22s; };
  std::optional<Clock::time_point> silent_from;
  std::optional<Clock::time_point> receiving_again;
  std::uint64_t before = 0;
  std::uint64_t lowest_during = UINT64_MAX;
  int resumed = 0;
  std::optional<Clock::time_point> resumed_at;
  simulate(path, 30s, 6'220'800, [&](Clock::time_point now, DelayBasedEstimate& e) {
    if (now < start + 20s) before = e.estimate_bps();
    if (!e.receiving()) {
      if (!silent_from) silent_from = now;
      lowest_during = std::min(lowest_during, e.estimate_bps());
    }
    if (silent_from && e.receiving() && !receiving_again) receiving_again = now;
    if (e.take_resumed()) {
      ++resumed;
      resumed_at = now;
    }
  });
  ASSERT_TRUE(silent_from);
  EXPECT_LE(*silent_from - (start + 20s), 1100ms + 100ms);
  EXPECT_EQ(lowest_during, before);
  ASSERT_TRUE(receiving_again);
  EXPECT_LE(*receiving_again - (start + 22s), 500ms);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(resumed_at, receiving_again);
}

// What the viewer received lately, once the path answers again after a silence, is measured from
// then on: until there is enough of it to say anything, nothing; then the rate that arrives, not
// that rate spread over a window still holding the silence.
TEST(DelayBasedEstimate, WhatArrivesAfterASilenceIsMeasuredFromTheMomentThePathAnswers) {
  DelayBasedEstimate estimate;
  const auto start = Clock::time_point{} + 1h;
  const auto cut_from = start + 2s;
  const auto cut_to = start + 4s;
  std::uint16_t sequence = 0;
  std::vector<std::pair<std::uint16_t, Clock::time_point>> unreported;
  std::optional<Clock::time_point> answered;
  std::vector<std::pair<Clock::duration, std::optional<std::uint64_t>>> after;  // since it answered
  // 1250 bytes every 10 ms (1 Mbit/s), each arriving 10 ms after it left; every 100 ms the viewer
  // reports what arrived, unless the path is cut.
  for (auto now = start; now < start + 6s; now += 10ms) {
    estimate.on_sent(sequence, 1250, now);
    unreported.emplace_back(sequence++, now);
    if ((now - start) % 100ms != 0ms) continue;
    if (now >= cut_from && now < cut_to) {
      unreported.clear();
      continue;
    }
    TransportFeedback fb;
    fb.base_sequence = unreported.front().first;
    for (const auto& [s, at] : unreported)
      fb.packets.push_back({s, std::chrono::duration_cast<std::chrono::microseconds>(at + 10ms - start).count()});
    unreported.clear();
    estimate.on_feedback(fb, now);
    if (now >= cut_to && !answered) {
      ASSERT_TRUE(estimate.take_resumed());
      answered = now;
    }
    // Over the first half second: after it the window holds only what came since anyway.
    if (answered && now - *answered <= 500ms) after.emplace_back(now - *answered, estimate.acked_bps(now));
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(after.size(), 6u);
  for (const auto& [since, acked] : after) {
    if (since < 250ms) {
      EXPECT_EQ(acked, std::nullopt) << "after " << since.count() << " ns";
    } else {
      ASSERT_TRUE(acked) << "after " << since.count() << " ns";
      EXPECT_NEAR(static_cast<double>(*acked), 1e6, 0.15e6) << "after " << since.count() << " ns";
    }
  }
}

TEST(TrendlineDetector, AGrowingDelayIsOveruseAndAShrinkingOneUnderuse) {
  struct Case {
    const char* name;
    double extra_ms_per_group;  // how much later each group arrives than it was sent
    Usage expected;
  };
  const Case cases[] = {
      {"steady", 0.0, Usage::normal},
      {"queue filling", 2.0, Usage::overusing},
      {"queue draining", -2.0, Usage::underusing},
  };
  for (const Case& c : cases) {
    TrendlineDetector d;
    Usage last = Usage::normal;
    bool seen = false;
    for (int i = 1; i <= 60; ++i) {
      last = d.update(10.0 + c.extra_ms_per_group, 10.0, 10.0 * i + c.extra_ms_per_group * i);
      if (last == c.expected) seen = true;
    }
    EXPECT_TRUE(seen) << c.name;
    if (c.expected == Usage::normal) {
      EXPECT_EQ(last, Usage::normal) << c.name;
    }
  }
}

TEST(RetransmissionBudget, OncePerRoundTripWithinTheHistoryAndTheShare) {
  using Clock = RetransmissionBudget::Clock;
  using Verdict = RetransmissionBudget::Verdict;
  const auto t0 = Clock::time_point{} + 1h;
  RetransmissionBudget budget;
  for (unsigned s = 0; s < 2000; ++s) budget.on_sent(static_cast<std::uint16_t>(60000 + s), 1200, t0);
  const std::uint16_t newest = static_cast<std::uint16_t>(60000 + 1999);
  const std::uint64_t estimate = 10'000'000;  // 1.5 Mbit/s for retransmissions
  EXPECT_EQ(budget.judge(newest, t0, 100ms, estimate), Verdict::resend);
  EXPECT_EQ(budget.judge(newest, t0 + 50ms, 100ms, estimate), Verdict::refused) << "again within the round trip";
  EXPECT_EQ(budget.judge(newest, t0 + 100ms, 100ms, estimate), Verdict::resend) << "again a round trip later";
  EXPECT_EQ(budget.judge(static_cast<std::uint16_t>(newest - 1023), t0 + 100ms, 100ms, estimate), Verdict::resend) << "oldest kept";
  EXPECT_EQ(budget.judge(static_cast<std::uint16_t>(newest - 1024), t0 + 100ms, 100ms, estimate), Verdict::refused) << "beyond history";
  EXPECT_EQ(budget.judge(static_cast<std::uint16_t>(newest + 1), t0 + 100ms, 100ms, estimate), Verdict::refused) << "never sent";

  // A storm of NACKs for every packet, again and again: what is resent stays within the share.
  RetransmissionBudget storm;
  const auto t1 = t0 + 1h;
  std::uint64_t resent_bits = 0;
  std::uint16_t next = 0;
  for (auto now = t1; now < t1 + 10s; now += 10ms) {
    for (int i = 0; i < 10; ++i) storm.on_sent(next++, 1200, now);
    for (int back = 0; back < 1024; back += 3)
      if (storm.judge(static_cast<std::uint16_t>(next - 1 - back), now, 50ms, 1'000'000) == Verdict::resend) resent_bits += 1200 * 8;
  }
  const double limit = RetransmissionBudget::share * 1'000'000 * (10.0 + 0.25);
  EXPECT_LE(static_cast<double>(resent_bits), limit);
  EXPECT_GE(static_cast<double>(resent_bits), 0.8 * RetransmissionBudget::share * 1'000'000 * 10.0);
}

// Why a request is not answered tells a request the share cannot afford now from one that can never
// be: only the first may be asked again later. The share, once the rate it is taken of has been
// measured, starts full at that rate.
TEST(RetransmissionBudget, ARequestOverTheShareIsToldFromOneRefusedAndTheShareRestartsFull) {
  using Clock = RetransmissionBudget::Clock;
  using Verdict = RetransmissionBudget::Verdict;
  const auto t0 = Clock::time_point{} + 1h;
  RetransmissionBudget budget;
  for (std::uint16_t s = 0; s < 100; ++s) budget.on_sent(s, 1200, t0);
  // 300 kbit/s: 11 250 bits in 250 ms, one packet of 9 600 bits.
  EXPECT_EQ(budget.judge(1, t0, 100ms, 300'000), Verdict::resend);
  EXPECT_EQ(budget.judge(2, t0, 100ms, 300'000), Verdict::over_share);
  EXPECT_EQ(budget.judge(1, t0, 100ms, 300'000), Verdict::refused) << "resent within the round trip";
  EXPECT_EQ(budget.judge(100, t0, 100ms, 300'000), Verdict::refused) << "never sent";
  // Measured at 3.2 Mbit/s: 120 000 bits in 250 ms, twelve packets at once.
  budget.restart();
  int resent = 0;
  for (std::uint16_t s = 2; s < 40; ++s) resent += budget.judge(s, t0 + 1ms, 100ms, 3'200'000) == Verdict::resend;
  EXPECT_EQ(resent, 12);
}

// The viewer repeats its request every 20 ms for a second (round trip 250 ms); the key frame it
// gets takes `sending` to leave (from `leaves` after the request honoured), or never leaves.
TEST(KeyFrameGate, RequestsGiveOneKeyFrameUntilTheOneOnItsWayHasHadARoundTripToArrive) {
  using Clock = KeyFrameGate::Clock;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> leaves;  // none: never
    std::chrono::milliseconds sending;
    std::vector<int> granted_ms;
  };
  const Case cases[] = {
      // Leaves at 40..60 ms: passed over until 60 + 250 ms.
      {"a key frame sent at once", 40ms, 20ms, {0, 320, 640, 960}},
      // A narrow path: its packets leave from 40 ms to 1040 ms.
      {"a key frame that takes a second to send", 40ms, 1000ms, {0}},
      {"a key frame that never leaves", std::nullopt, 0ms, {0}},
  };
  for (const Case& c : cases) {
    const auto t0 = Clock::time_point{} + 1h;
    KeyFrameGate gate;
    std::vector<int> granted;
    std::optional<Clock::time_point> granted_at;
    for (int ms = 0; ms < 1000; ms += 20) {
      const auto t = t0 + std::chrono::milliseconds(ms);
      // Packets of the last honoured request's key frame leaving up to now, every 10 ms.
      if (granted_at && c.leaves)
        for (auto p = *granted_at + *c.leaves; p <= std::min(t, *granted_at + *c.leaves + c.sending); p += 10ms)
          if (p > t - 20ms) gate.key_frame_sent(p);
      if (gate.request(t, 250ms)) {
        granted.push_back(ms);
        granted_at = t;
      }
    }
    EXPECT_EQ(granted, c.granted_ms) << c.name;
  }
  // A request honoured whose key frame never leaves is given up on after the limit.
  KeyFrameGate gate;
  const auto t0 = Clock::time_point{} + 2h;
  EXPECT_TRUE(gate.request(t0, 250ms));
  EXPECT_FALSE(gate.request(t0 + KeyFrameGate::pending_limit - 1ms, 250ms));
  EXPECT_TRUE(gate.request(t0 + KeyFrameGate::pending_limit, 250ms));
}

TEST(Pacer, SpreadsABurstAtTheRateAndLetsAStalledBacklogGo) {
  using Clock = Pacer::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  Pacer pacer;
  // 100 packets of 1250 bytes at 1 Mbit/s: 10 ms apart.
  Clock::time_point last{};
  for (int i = 0; i < 40; ++i) last = pacer.slot(1250, t0, 1'000'000);
  EXPECT_EQ(last - t0, 390ms);
  // A later packet after the backlog has gone leaves at once.
  EXPECT_EQ(pacer.slot(1250, t0 + 2s, 1'000'000), t0 + 2s);
  // Past the longest delay the pacer starts over instead of holding the picture back further.
  Clock::time_point t = t0 + 3s;
  Clock::time_point latest{};
  for (int i = 0; i < 300; ++i) latest = std::max(latest, pacer.slot(1250, t, 1'000'000));
  EXPECT_LE(latest - t, Pacer::max_delay + 10ms);
}

// Under a steady rate as well: a key frame alone still leaves at the burst rate, but pictures far
// above the steady rate keep to it over every second.
TEST(Pacer, BurstsRunAheadOfTheSteadyRateOnlyAsFarAsItsTolerance) {
  using Clock = Pacer::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  const std::uint64_t burst = 18'000'000, steady = 7'200'000;
  {
    Pacer pacer;
    Clock::time_point last{};
    for (int i = 0; i < 90; ++i) last = pacer.slot(1250, t0, burst, steady);  // a 900 kbit key frame
    EXPECT_LT(last - t0, 55ms) << "at the burst rate: 89 packets of 0.56 ms";
  }
  Pacer pacer;
  std::vector<Clock::time_point> departures;
  // Every two seconds two 7.2 Mbit pictures at once: the steady rate on average, in clumps that
  // at the burst rate alone would put 14.4 Mbit into one second.
  for (int clump = 0; clump < 10; ++clump)
    for (int i = 0; i < 1440; ++i) departures.push_back(pacer.slot(1250, t0 + clump * 2s, burst, steady));
  std::size_t busiest = 0;
  for (std::size_t first = 0, last = 0; first < departures.size(); ++first) {
    while (last < departures.size() && departures[last] < departures[first] + 1s) ++last;
    busiest = std::max(busiest, last - first);
  }
  EXPECT_LE(busiest * 1250 * 8, steady * 1.25 + 1250 * 8);
}

TEST(RoundTrip, EchoedSenderReportsGiveTheRoundTrip) {
  using Clock = RoundTrip::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  RoundTrip rtt;
  EXPECT_EQ(rtt.rtt(), 100ms);
  rtt.on_sender_report(0xabcd0000, t0);
  rtt.on_report_block(0, 0, t0 + 1s);  // no report echoed yet
  rtt.on_report_block(0x12345678, 0, t0 + 1s);  // not one of ours
  EXPECT_FALSE(rtt.measured());
  rtt.on_report_block(0xabcd0000, 32768, t0 + 580ms);  // held 500 ms by the viewer
  EXPECT_TRUE(rtt.measured());
  EXPECT_EQ(rtt.rtt(), 80ms);
}

}  // namespace
}  // namespace tamsvelo::congestion
