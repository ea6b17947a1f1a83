// RTCP from a viewer, as it arrives after decryption: any bytes. The reader must take them without
// a fault, and whatever feedback it finds must not upset the estimate, the round trip or the
// retransmission budget that it feeds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/congestion/delay_estimate.hpp"
#include "stream/congestion/retransmission_budget.hpp"
#include "stream/congestion/rtcp_reader.hpp"

using namespace tamsvelo::congestion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto contents = read_rtcp(std::span<const std::uint8_t>(data, size));
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DelayBasedEstimate estimate;
  RetransmissionBudget retransmissions;
  RoundTrip rtt;
  // Packets the feedback may name: sequence numbers around both ends of the 16-bit range.
  for (unsigned i = 0; i < 300; ++i) {
    const auto sequence = static_cast<std::uint16_t>(65400 + i);
    estimate.on_sent(sequence, 1200, t0 + std::chrono::milliseconds(i));
    retransmissions.on_sent(sequence, 1200, t0);
  }
  rtt.on_sender_report(0x01020304, t0);
  auto now = t0 + std::chrono::milliseconds(400);
  for (const auto& fb : contents.feedback) {
    estimate.on_feedback(fb, now);
    now += std::chrono::milliseconds(50);
    estimate.on_tick(now);
    for (const auto& p : fb.packets) (void)retransmissions.judge(p.sequence, now, rtt.rtt(), estimate.estimate_bps());
  }
  for (const auto& r : contents.reports) rtt.on_report_block(r.last_sender_report, r.delay_since_last_sender_report, now);
  return 0;
}
