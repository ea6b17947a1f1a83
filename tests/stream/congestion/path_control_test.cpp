#include "stream/congestion/path_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tamsvelo::congestion {
namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Feedback naming `count` packets from `base`, all received 1 ms apart.
Bytes feedback(std::uint16_t base, std::uint8_t count) {
  Bytes b{0x8f, 205, 0, 0};
  put32(b, 1);
  put32(b, 2);
  b.push_back(static_cast<std::uint8_t>(base >> 8));
  b.push_back(static_cast<std::uint8_t>(base));
  b.push_back(0);
  b.push_back(count);
  put32(b, 0);  // reference time 0, feedback count 0
  b.push_back(0x20);
  b.push_back(count);  // a run of `count` received with small deltas
  for (int i = 0; i < count; ++i) b.push_back(4);
  while (b.size() % 4) b.push_back(0);
  b[3] = static_cast<std::uint8_t>(b.size() / 4 - 1);
  return b;
}

// Ten packets leave at a moment and, when the path answers, the viewer's feedback for them comes
// 20 ms later.
struct Traffic {
  PathControl& path;
  std::uint16_t sequence = 0;
  void operator()(Clock::time_point at, bool heard) {
    const std::uint16_t base = sequence;
    for (int i = 0; i < 10; ++i) path.on_transport_sent(sequence++, 1200, at);
    if (heard) path.on_rtcp_received(feedback(base, 10), at + 20ms);
  }
};

TEST(PathControl, EstimatesAndPacesOnlyOnceFeedbackComes) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(path.estimate(t0), std::nullopt);
  // Before any feedback the first picture leaves whole.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(path.pace(1250, t0), t0) << i;
  path.on_media_sent(79, 1250, true, true, t0);
  // Too few packets to be a probe of the path: the estimate starts where it starts.
  for (std::uint16_t s = 0; s < 8; ++s) path.on_transport_sent(s, 1200, t0 + std::chrono::milliseconds(s));
  path.on_rtcp_received(feedback(0, 8), t0 + 50ms);
  auto e = path.estimate(t0 + 50ms);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->receiving);
  EXPECT_FALSE(e->key_frame_needed);
  // The picture gets the estimate less the retransmissions' share.
  EXPECT_EQ(e->media_bps, static_cast<std::uint64_t>(300'000 * (1 - RetransmissionBudget::share)));
  // From then on packets leave at the estimate: 300 kbit/s, 1250 bytes each.
  EXPECT_EQ(path.pace(1250, t0 + 60ms), t0 + 60ms);
  EXPECT_EQ(path.pace(1250, t0 + 60ms), t0 + 60ms + 33'333'333ns);
}

// The path goes silent for two seconds: it counts as not receiving, and when feedback comes again
// the next estimate (and only that one) asks for a key frame.
TEST(PathControl, APathThatAnswersAgainAfterASilenceAsksOnceForAKeyFrame) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  Traffic send_and_hear{path};
  for (auto t = t0; t < t0 + 1s; t += 100ms) send_and_hear(t, true);
  ASSERT_TRUE(path.estimate(t0 + 1s));
  const std::uint64_t before = path.estimate(t0 + 1s)->media_bps;
  for (auto t = t0 + 1s; t < t0 + 3s; t += 100ms) send_and_hear(t, false);
  auto silent = path.estimate(t0 + 3s);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->receiving);
  EXPECT_EQ(silent->media_bps, before);
  EXPECT_FALSE(silent->key_frame_needed);
  send_and_hear(t0 + 3s, true);
  auto back = path.estimate(t0 + 3s + 30ms);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->receiving);
  EXPECT_TRUE(back->key_frame_needed);
  EXPECT_FALSE(path.estimate(t0 + 3s + 40ms)->key_frame_needed);
}

// After a silence the viewer asks for a key frame of its own (its picture broke) as the path
// answers again: the path's own request and the viewer's give one key frame, whichever comes first.
TEST(PathControl, AfterASilenceThePathsKeyFrameAndTheViewersAreOne) {
  for (const bool viewer_first : {false, true}) {
    SCOPED_TRACE(viewer_first ? "the viewer asks first" : "the path asks first");
    PathControl path;
    const auto t0 = Clock::time_point{} + 1h;
    Traffic send_and_hear{path};
    for (auto t = t0; t < t0 + 1s; t += 100ms) send_and_hear(t, true);
    ASSERT_TRUE(path.allow_key_frame(t0 + 500ms));
    path.on_media_sent(1, 1200, true, true, t0 + 520ms);
    for (auto t = t0 + 1s; t < t0 + 3s; t += 100ms) send_and_hear(t, false);
    ASSERT_FALSE(path.estimate(t0 + 3s)->receiving);
    send_and_hear(t0 + 3s, true);
    const auto back = t0 + 3s + 30ms;
    if (viewer_first) {
      EXPECT_TRUE(path.allow_key_frame(back));
      EXPECT_FALSE(path.estimate(back + 10ms)->key_frame_needed);
    } else {
      EXPECT_TRUE(path.estimate(back)->key_frame_needed);
      EXPECT_FALSE(path.allow_key_frame(back + 10ms));
    }
    // Its packets leave; a round trip after the last one, the viewer's requests count again.
    path.on_media_sent(2, 1200, true, true, back + 200ms);
    EXPECT_FALSE(path.allow_key_frame(back + 250ms));
    EXPECT_TRUE(path.allow_key_frame(back + 400ms));
  }
}

// Ten packets of the first picture sent at once arrive 1 ms apart: a probe that finds the path
// several Mbit/s wide. What it carries, the retransmissions' share included; 0 without an estimate.
double probe_wide_path(PathControl& path, Clock::time_point t0) {
  for (std::uint16_t s = 0; s < 10; ++s) path.on_transport_sent(s, 1200, t0);
  path.on_media_sent(9, 1200, true, true, t0);
  path.on_rtcp_received(feedback(0, 10), t0 + 50ms);
  const auto e = path.estimate(t0 + 50ms);
  return e ? static_cast<double>(e->media_bps) / (1 - RetransmissionBudget::share) : 0;
}

// A wide path (the first picture probed ~8 Mbit/s): packets leave at its estimate, or at 2.5 times
// the rate the picture is held to (with the retransmissions' share on top) when that is lower: a
// picture far above its rate spreads, but a key frame is not held to the rate of the pictures
// between key frames.
TEST(PathControl, PacketsLeaveAtTheEstimateOrAMultipleOfThePicturesRateWhicheverIsLower) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> picture_bps;
    bool at_estimate;  // else at picture_pace_factor * picture_bps / (1 - share)
  };
  const Case cases[] = {
      {"no rate given", std::nullopt, true},
      {"a picture rate far below the estimate", 850'000, false},
      {"a picture rate a third of the estimate", 2'500'000, false},
      {"a picture rate half the estimate", 4'000'000, true},
      {"a picture rate above the estimate", 50'000'000, true},
  };
  for (const Case& c : cases) {
    PathControl path;
    const auto t0 = Clock::time_point{} + 1h;
    const double estimate = probe_wide_path(path, t0);
    ASSERT_GT(estimate, 5e6) << c.name;
    if (c.picture_bps) path.set_picture_rate(*c.picture_bps);
    const double rate =
        c.at_estimate ? estimate
                      : PathControl::picture_pace_factor * static_cast<double>(*c.picture_bps) /
                            (1 - RetransmissionBudget::share);
    const auto t1 = t0 + 60ms;
    EXPECT_EQ(path.pace(1250, t1), t1) << c.name;
    const auto second = path.pace(1250, t1);
    EXPECT_NEAR(std::chrono::duration<double>(second - t1).count(), 8.0 * 1250 / rate, 1e-5) << c.name;
  }
}

// On a loaded machine the first picture takes tens of milliseconds to leave, and the viewer's
// first feedback (for the packets that have arrived so far) may come before its last packet has
// left: the rest still leaves at once, not at the starting estimate. Pacing starts with the next
// picture, at the rate the whole burst measured.
TEST(PathControl, TheFirstPictureLeavesWholeThoughFeedbackComesWhileItLeaves) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  auto at = [&](int i) { return t0 + std::chrono::microseconds(400 * i); };
  for (std::uint16_t s = 0; s < 80; ++s) {
    EXPECT_EQ(path.pace(1200, at(s)), at(s)) << s;
    path.on_media_sent(s, 1200, true, s == 79, at(s));
    path.on_transport_sent(s, 1200, at(s));
    // The viewer's feedback on the first three packets comes while the rest are still leaving.
    if (s == 3) path.on_rtcp_received(feedback(0, 3), at(s));
  }
  // Every packet of it named, arrived 1 ms apart (1200 bytes a millisecond: 9.6 Mbit/s).
  path.on_rtcp_received(feedback(0, 80), t0 + 100ms);
  auto e = path.estimate(t0 + 100ms);
  ASSERT_TRUE(e);
  const double estimate = static_cast<double>(e->media_bps) / (1 - RetransmissionBudget::share);
  EXPECT_GT(estimate, 7e6);
  EXPECT_LT(estimate, 9.6e6);
  // The next picture is paced at that estimate.
  const auto t1 = t0 + 120ms;
  EXPECT_EQ(path.pace(1200, t1), t1);
  EXPECT_NEAR(std::chrono::duration<double>(path.pace(1200, t1) - t1).count(), 8.0 * 1200 / estimate, 1e-5);
}

// While the first picture's burst is still measuring the path the estimate is only the starting
// one (300 kbit/s: its share resends one packet at once). Requests over that share are kept and
// given back once the burst's feedback has measured the path, each once and in the order they
// came; requests that can never be answered are not kept, nor are any once the burst's time is
// over without feedback, or once the path is measured.
TEST(PathControl, RequestsOverTheStartingShareWaitForTheFirstBurstsMeasure) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  for (std::uint16_t s = 0; s < 80; ++s) {
    path.on_media_sent(s, 1200, true, s == 79, t0);
    path.on_transport_sent(s, 1200, t0);
  }
  const std::vector<std::uint16_t> lost{3, 11, 12, 30, 47, 52, 66, 78};
  std::vector<std::uint16_t> refused;
  for (const std::uint16_t s : lost)
    if (!path.allow_retransmission(s, t0 + 5ms)) refused.push_back(s);
  ASSERT_EQ(refused.size(), lost.size() - 1);
  EXPECT_FALSE(path.allow_retransmission(500, t0 + 5ms)) << "never sent";
  EXPECT_TRUE(path.take_deferred_retransmissions(t0 + 6ms).empty()) << "the path is not measured yet";
  // Too late to wait for the burst's measure: over the share now, and not kept.
  int late = 0;
  for (std::uint16_t s = 60; s < 66; ++s) late += path.allow_retransmission(s, t0 + 1300ms);
  EXPECT_EQ(late, 1);
  // The burst's feedback: every packet, 1 ms apart (9.6 Mbit/s).
  path.on_rtcp_received(feedback(0, 80), t0 + 1400ms);
  EXPECT_EQ(path.take_deferred_retransmissions(t0 + 1400ms), refused);
  EXPECT_TRUE(path.take_deferred_retransmissions(t0 + 1401ms).empty()) << "given back once";
  // Asked again at the measured rate, every one is resent.
  for (const std::uint16_t s : refused) EXPECT_TRUE(path.allow_retransmission(s, t0 + 1400ms)) << s;
  // Once measured, a request over the share is refused and not kept.
  for (std::uint16_t s = 0; s < 80; ++s) path.allow_retransmission(s, t0 + 1400ms);
  EXPECT_FALSE(path.allow_retransmission(79, t0 + 1400ms));
  EXPECT_TRUE(path.take_deferred_retransmissions(t0 + 1500ms).empty());
}

// Retransmissions take their share of what the host may send: the estimate, or the picture's rate
// with the share on top when that is lower. On a path far wider than the picture, the estimate's
// share would be several times what the pictures themselves use.
TEST(PathControl, TheRetransmissionShareIsOfTheEstimateOrThePicturesRateWhicheverIsLower) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> picture_bps;
  };
  const Case cases[] = {
      {"no rate given", std::nullopt},
      {"a picture rate far below the estimate", 850'000},
      {"a picture rate a third of the estimate", 2'500'000},
      {"a picture rate above the estimate", 50'000'000},
  };
  for (const Case& c : cases) {
    PathControl path;
    const auto t0 = Clock::time_point{} + 1h;
    const double estimate = probe_wide_path(path, t0);
    ASSERT_GT(estimate, 5e6) << c.name;
    if (c.picture_bps) path.set_picture_rate(*c.picture_bps);
    const double sendable =
        c.picture_bps ? std::min(estimate, static_cast<double>(*c.picture_bps) / (1 - RetransmissionBudget::share))
                      : estimate;
    for (std::uint16_t s = 100; s < 200; ++s) path.on_media_sent(s, 1200, false, s % 10 == 9, t0 + 60ms);
    int resent = 0;
    for (std::uint16_t s = 100; s < 200; ++s) resent += path.allow_retransmission(s, t0 + 70ms);
    const double burst_s = std::chrono::duration<double>(RetransmissionBudget::burst).count();
    EXPECT_EQ(resent, static_cast<int>(RetransmissionBudget::share * sendable * burst_s / (1200 * 8))) << c.name;
  }
}

// After a silence the viewer asks for everything it missed. What left before the first key frame
// that leaves once the viewer answers again is not resent (its picture starts afresh from that key
// frame); that key frame's packets and what follows are. Should no key frame start within the
// key-frame gate's limit, requests are answered again.
TEST(PathControl, AfterASilenceOnlyWhatLeavesFromTheNextKeyFrameOnIsResent) {
  for (const bool key_frame_follows : {true, false}) {
    SCOPED_TRACE(key_frame_follows ? "a key frame follows" : "no key frame follows");
    PathControl path;
    const auto t0 = Clock::time_point{} + 1h;
    Traffic send_and_hear{path};
    std::uint16_t media = 0;
    auto send_media = [&](Clock::time_point at, bool key_frame) {
      for (int i = 0; i < 5; ++i) path.on_media_sent(media++, 300, key_frame, i == 4, at);
    };
    for (auto t = t0; t < t0 + 1s; t += 100ms) {
      send_and_hear(t, true);
      send_media(t, false);
    }
    EXPECT_TRUE(path.allow_retransmission(12, t0 + 1s)) << "before the silence";
    for (auto t = t0 + 1s; t < t0 + 3s; t += 100ms) {
      send_and_hear(t, false);
      send_media(t, false);
    }
    ASSERT_FALSE(path.estimate(t0 + 3s)->receiving);
    const std::uint16_t before_silence = 40;
    const std::uint16_t during_silence = static_cast<std::uint16_t>(media - 3);
    // Requests come before the path's feedback does.
    EXPECT_FALSE(path.allow_retransmission(during_silence, t0 + 3s));
    send_and_hear(t0 + 3s, true);
    const auto back = t0 + 3s + 30ms;
    EXPECT_TRUE(path.estimate(back)->receiving);
    EXPECT_FALSE(path.allow_retransmission(before_silence, back));
    EXPECT_FALSE(path.allow_retransmission(during_silence, back));
    const std::uint16_t key_frame = media;
    if (key_frame_follows) send_media(back + 40ms, true);
    send_media(back + 80ms, false);
    const auto later = back + 100ms;
    EXPECT_FALSE(path.allow_retransmission(during_silence, later));
    EXPECT_EQ(path.allow_retransmission(key_frame, later), key_frame_follows);
    EXPECT_EQ(path.allow_retransmission(static_cast<std::uint16_t>(media - 1), later), key_frame_follows);
    const auto past_limit = back + KeyFrameGate::pending_limit + 100ms;
    EXPECT_EQ(path.allow_retransmission(during_silence, past_limit), !key_frame_follows);
  }
}

TEST(PathControl, KeyFramePacketsAreKnownAloneAggregatedAndInFragments) {
  struct Case {
    const char* name;
    Bytes payload;
    bool key;
  };
  const Case cases[] = {
      {"an IDR slice alone", {0x65, 0x88, 0x84}, true},
      {"a sequence parameter set alone", {0x67, 0x64, 0x00}, true},
      {"a picture parameter set alone", {0x68, 0xee}, false},
      {"a slice of a predicted picture", {0x41, 0x9a}, false},
      {"a fragment of an IDR slice", {0x7c, 0x85, 0x88}, true},
      {"a fragment of a predicted slice", {0x7c, 0x81, 0x9a}, false},
      {"a fragment without its header", {0x7c}, false},
      {"an aggregate holding the parameter sets and an IDR slice",
       {0x78, 0x00, 0x02, 0x67, 0x64, 0x00, 0x02, 0x68, 0xee, 0x00, 0x02, 0x65, 0x88}, true},
      {"an aggregate of an IDR slice after a unit", {0x78, 0x00, 0x01, 0x06, 0x00, 0x01, 0x65}, true},
      {"an aggregate of predicted slices", {0x78, 0x00, 0x02, 0x41, 0x9a, 0x00, 0x01, 0x41}, false},
      {"an aggregate whose size runs past its end", {0x78, 0x00, 0x40, 0x41, 0x9a, 0x65}, false},
      {"an aggregate with an empty unit", {0x78, 0x00, 0x00, 0x65}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(carries_key_frame(c.payload), c.key) << c.name;
}

TEST(PathControl, RoundTripFromOurReportsGatesResendsAndKeyFrames) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  // Our sender report (NTP middle 0x00020003), echoed 200 ms later after 50 ms at the viewer.
  Bytes sr{0x80, 200, 0, 6};
  put32(sr, 9);
  put32(sr, 0x00010002);
  put32(sr, 0x00030004);
  put32(sr, 0);
  put32(sr, 0);
  put32(sr, 0);
  path.on_rtcp_sent(sr, t0);
  Bytes rr{0x81, 201, 0, 7};
  put32(rr, 1);
  put32(rr, 9);
  put32(rr, 0);
  put32(rr, 0);
  put32(rr, 0);
  put32(rr, 0x00020003);
  put32(rr, 3277);  // 50 ms in 1/65536 s
  path.on_rtcp_received(rr, t0 + 200ms);
  EXPECT_NEAR(static_cast<double>(path.rtt().count()), 150, 1);

  for (std::uint16_t s = 100; s < 110; ++s) path.on_media_sent(s, 300, false, false, t0);
  EXPECT_TRUE(path.allow_retransmission(105, t0 + 300ms));
  EXPECT_FALSE(path.allow_retransmission(105, t0 + 400ms));
  EXPECT_TRUE(path.allow_retransmission(105, t0 + 460ms));
  // The key frame asked for leaves at 320 ms; requests until a round trip after it are its own.
  EXPECT_TRUE(path.allow_key_frame(t0 + 300ms));
  EXPECT_FALSE(path.allow_key_frame(t0 + 310ms));
  path.on_media_sent(110, 1200, true, true, t0 + 320ms);
  EXPECT_FALSE(path.allow_key_frame(t0 + 460ms));
  EXPECT_TRUE(path.allow_key_frame(t0 + 470ms));
}

}  // namespace
}  // namespace tamsvelo::congestion
