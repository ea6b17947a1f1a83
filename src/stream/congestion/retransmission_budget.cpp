/*
 * Carries out the retransmission token bucket, the key-frame gate, the pacer and the round trip.
 * The bucket refills at the share of the given rate, up to a quarter second of it, and each resend
 * draws its packet's bits from it. Sent packets are kept in a ring of 1024 slots indexed by
 * sequence modulo its size, so a slot keeps only the latest sequence that maps to it. The round
 * trip matches the viewer's echoes against the last eight sender reports.
 */
#include "stream/congestion/retransmission_budget.hpp"

#include <algorithm>

namespace tamsvelo::congestion {

void RetransmissionBudget::on_sent(std::uint16_t sequence, std::size_t bytes, Clock::time_point) {
  entries_[sequence % history] = Entry{true, sequence, bytes, std::nullopt};
  // newest_ moves only forward, judged by the signed 16-bit difference, so a reordered older
  // packet leaves it alone.
  if (!newest_ || static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *newest_)) > 0) newest_ = sequence;
}

RetransmissionBudget::Verdict RetransmissionBudget::judge(std::uint16_t sequence, Clock::time_point now,
                                                          std::chrono::milliseconds rtt, std::uint64_t rate_bps) {
  const double rate = share * static_cast<double>(rate_bps);
  // At 2,000,000 bit/s the share is 300,000 bit/s, and the bucket holds 75,000 bits.
  const double capacity = rate * std::chrono::duration<double>(burst).count();
  // The refill comes before any refusal, so time still counts when a request is refused. The first
  // call fills the bucket, and a clock that does not advance neither refills it nor moves
  // refilled_at_ back.
  if (refilled_at_ && now > *refilled_at_)
    tokens_bits_ = std::min(capacity, tokens_bits_ + rate * std::chrono::duration<double>(now - *refilled_at_).count());
  else if (!refilled_at_)
    tokens_bits_ = capacity;
  if (!refilled_at_ || now > *refilled_at_) refilled_at_ = now;

  if (!newest_) return Verdict::refused;
  // Older than the history (or not sent yet): gone.
  const auto age = static_cast<std::uint16_t>(*newest_ - sequence);
  if (age >= history) return Verdict::refused;
  Entry& e = entries_[sequence % history];
  // The slot may now hold a later sequence that maps to the same index.
  if (!e.used || e.sequence != sequence) return Verdict::refused;
  if (e.resent_at && now - *e.resent_at < rtt) return Verdict::refused;
  const double cost = 8.0 * static_cast<double>(e.bytes);
  // Tokens stay untouched, so the same request may pass later.
  if (cost > tokens_bits_) return Verdict::over_share;
  tokens_bits_ -= cost;
  e.resent_at = now;
  return Verdict::resend;
}

bool KeyFrameGate::request(Clock::time_point now, std::chrono::milliseconds rtt) {
  // A granted request blocks others for the longer of the round trip and pending_limit, until a
  // key-frame packet leaves.
  if (granted_at_ && now - *granted_at_ < std::max<Clock::duration>(rtt, pending_limit)) return false;
  if (sent_at_ && now - *sent_at_ < rtt) return false;
  granted_at_ = now;
  return true;
}

void KeyFrameGate::key_frame_sent(Clock::time_point now) {
  sent_at_ = now;
  // A key-frame packet leaving ends the pending wait; after it, only the round-trip rule applies.
  granted_at_.reset();
}

Pacer::Clock::time_point Pacer::slot(std::size_t bytes, Clock::time_point now, std::uint64_t rate_bps,
                                     std::optional<std::uint64_t> steady_bps) {
  auto time_of = [&](std::uint64_t bps) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(8.0 * static_cast<double>(bytes) / static_cast<double>(bps)));
  };
  // A schedule that is unset, in the past, or more than max_delay ahead is dropped, and the packet
  // may leave now.
  if (!next_ || *next_ < now || *next_ - now > max_delay) next_ = now;
  Clock::time_point at = *next_;
  if (steady_bps && *steady_bps > 0) {
    if (!steady_next_ || *steady_next_ < now || *steady_next_ - steady_tolerance - now > max_delay) steady_next_ = now;
    // A packet waits for the steady schedule only when that schedule is more than steady_tolerance
    // ahead.
    at = std::max(at, *steady_next_ - steady_tolerance);
    steady_next_ = std::max(*steady_next_, at) + time_of(*steady_bps);
  } else {
    steady_next_.reset();
  }
  next_ = at;
  // A rate of 0 leaves next_ where it is; 1200 bytes at 2,000,000 bit/s advance it by 4.8 ms.
  if (rate_bps > 0) *next_ += time_of(rate_bps);
  return at;
}

void RoundTrip::on_sender_report(std::uint32_t ntp_middle, Clock::time_point now) {
  // The ring keeps the last eight reports and overwrites the oldest.
  sent_[next_ % sent_.size()] = {ntp_middle, now};
  ++next_;
}

void RoundTrip::on_report_block(std::uint32_t last_sender_report, std::uint32_t delay, Clock::time_point now) {
  if (last_sender_report == 0) return;
  for (const auto& [middle, at] : sent_) {
    // Empty slots keep the default time point and are skipped.
    if (middle != last_sender_report || at == Clock::time_point{}) continue;
    const auto held = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay / 65536.0));
    const auto sample = now - at - held;
    if (sample < Clock::duration::zero() || sample > std::chrono::seconds(10)) return;
    const auto sample_ms = std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(sample),
                                                                std::chrono::milliseconds(1));
    // A first sample is taken as it is; after that, new = (7 × old + sample) / 8, so 100 ms and a
    // 60 ms sample give 95 ms. Each sample is at least 1 ms.
    rtt_ = measured_ ? (rtt_ * 7 + sample_ms) / 8 : sample_ms;
    measured_ = true;
    return;
  }
}

}  // namespace tamsvelo::congestion
