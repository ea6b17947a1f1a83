#include "stream/congestion/path_control.hpp"

#include <gtest/gtest.h>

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

TEST(PathControl, EstimatesOnlyOnceFeedbackComesAndPacesFromTheStart) {
  PathControl path;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(path.estimate(t0), std::nullopt);
  // Packets leave at the starting estimate even before any feedback: 300 kbit/s, 1250 bytes each.
  EXPECT_EQ(path.pace(1250, t0), t0);
  EXPECT_EQ(path.pace(1250, t0), t0 + 33'333'333ns);
  for (std::uint16_t s = 0; s < 10; ++s) path.on_transport_sent(s, 1200, t0 + std::chrono::milliseconds(s));
  path.on_rtcp_received(feedback(0, 10), t0 + 50ms);
  auto e = path.estimate(t0 + 50ms);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->receiving);
  // The picture gets the estimate less the retransmissions' share.
  EXPECT_EQ(e->media_bps, static_cast<std::uint64_t>(300'000 * (1 - RetransmissionBudget::share)));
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

  for (std::uint16_t s = 100; s < 110; ++s) path.on_media_sent(s, 300, t0);
  EXPECT_TRUE(path.allow_retransmission(105, t0 + 300ms));
  EXPECT_FALSE(path.allow_retransmission(105, t0 + 400ms));
  EXPECT_TRUE(path.allow_retransmission(105, t0 + 460ms));
  EXPECT_TRUE(path.allow_key_frame(t0 + 300ms));
  EXPECT_FALSE(path.allow_key_frame(t0 + 440ms));
  EXPECT_TRUE(path.allow_key_frame(t0 + 460ms));
}

}  // namespace
}  // namespace tamsvelo::congestion
