#include "stream/congestion/path_control.hpp"

#include "stream/congestion/rtcp_reader.hpp"

namespace tamsvelo::congestion {

void PathControl::on_transport_sent(std::uint16_t transport_sequence, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  delay_.on_sent(transport_sequence, bytes, now);
}

void PathControl::on_media_sent(std::uint16_t sequence, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  retransmissions_.on_sent(sequence, bytes, now);
}

void PathControl::on_rtcp_received(std::span<const std::uint8_t> compound, Clock::time_point now) {
  const RtcpContents contents = read_rtcp(compound);
  std::lock_guard lock(mutex_);
  for (const ReportBlock& r : contents.reports)
    round_trip_.on_report_block(r.last_sender_report, r.delay_since_last_sender_report, now);
  delay_.set_rtt(round_trip_.rtt());
  for (const TransportFeedback& fb : contents.feedback) {
    delay_.on_feedback(fb, now);
    feedback_seen_ = true;
  }
}

void PathControl::on_rtcp_sent(std::span<const std::uint8_t> compound, Clock::time_point now) {
  const RtcpContents contents = read_rtcp(compound);
  std::lock_guard lock(mutex_);
  for (const SenderReport& sr : contents.sender_reports) round_trip_.on_sender_report(sr.ntp_middle, now);
}

bool PathControl::allow_retransmission(std::uint16_t sequence, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return retransmissions_.allow(sequence, now, round_trip_.rtt(), delay_.estimate_bps());
}

bool PathControl::allow_key_frame(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return key_frames_.request(now, round_trip_.rtt());
}

Clock::time_point PathControl::pace(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto rate = static_cast<std::uint64_t>(pace_factor * static_cast<double>(delay_.estimate_bps()));
  return pacer_.slot(bytes, now, rate);
}

std::optional<PathControl::Estimate> PathControl::estimate(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  delay_.on_tick(now);
  if (!feedback_seen_) return std::nullopt;
  const auto media = static_cast<std::uint64_t>((1 - RetransmissionBudget::share) *
                                                static_cast<double>(delay_.estimate_bps()));
  return Estimate{media, delay_.receiving()};
}

std::chrono::milliseconds PathControl::rtt() const {
  std::lock_guard lock(mutex_);
  return round_trip_.rtt();
}

}  // namespace tamsvelo::congestion
