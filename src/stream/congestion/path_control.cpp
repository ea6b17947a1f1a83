/*
 * PathControl joins the delay estimate, the retransmission budget, the key-frame gate, the pacer
 * and the round trip under one mutex. Each entry point takes the lock, passes its event on, and
 * calls follow_path_locked so that a silence beginning and the first burst's measure ending are
 * seen at once. After a silence, AfterSilence records when the viewer was heard again and where
 * the first key frame after that began; retransmissions of older packets are refused. NACKs that
 * run over the share while probing are kept in deferred_ and handed out once the probe is over.
 */
#include "stream/congestion/path_control.hpp"

#include <algorithm>
#include <utility>

#include "stream/congestion/rtcp_reader.hpp"

namespace tamsvelo::congestion {

// The unit type is the low five bits of a NAL header; type 28 is a fragment whose second byte
// holds the fragmented unit's type, and type 24 aggregates several units.
bool carries_key_frame(std::span<const std::uint8_t> payload) {
  auto key = [](std::uint8_t nal) { return (nal & 0x1F) == 5 || (nal & 0x1F) == 7; };
  if (payload.empty()) return false;
  const std::uint8_t type = payload[0] & 0x1F;
  if (type == 28) return payload.size() > 1 && key(payload[1]);  // a fragment: its header names the unit
  if (type != 24) return key(payload[0]);
  // i + 2 < size keeps both size bytes and the unit's header byte readable; a size that runs past
  // the end moves i past it and ends the loop. For example, [24, 0, 3, 0x67, …] reads size 3, and
  // 0x67 has type 7, so the result is true.
  for (std::size_t i = 1; i + 2 < payload.size();) {  // an aggregate: units after 16-bit sizes
    const std::size_t size = (std::size_t{payload[i]} << 8) | payload[i + 1];
    // A zero size stops the scan with false; a key unit stops it with true.
    if (size == 0 || key(payload[i + 2])) return size != 0;
    i += 2 + size;
  }
  return false;
}

// A new AfterSilence is made only as receiving turns to silent. It is dropped when the viewer
// answered more than pending_limit ago and no key frame has begun since.
void PathControl::follow_path_locked(Clock::time_point now) {
  const bool receiving = delay_.receiving();
  if (was_receiving_ && !receiving) after_silence_ = AfterSilence{};
  was_receiving_ = receiving;
  if (after_silence_ && after_silence_->answered_at && !after_silence_->fresh_from &&
      now - *after_silence_->answered_at > KeyFrameGate::pending_limit)
    after_silence_.reset();
  // Runs once: the budget restarts so that its bucket fills at the first measured estimate.
  if (!probe_over_ && feedback_seen_ && !delay_.probing(now)) {
    probe_over_ = true;
    retransmissions_.restart();
  }
}

std::optional<double> PathControl::picture_with_share_locked() const {
  if (!picture_bps_) return std::nullopt;
  // With the 15% share, a 1,700,000 bit/s picture gives 2,000,000.
  return static_cast<double>(*picture_bps_) / (1 - RetransmissionBudget::share);
}

std::uint64_t PathControl::sendable_bps_locked() const {
  const std::uint64_t estimate = delay_.estimate_bps();
  const auto picture = picture_with_share_locked();
  return picture ? std::min(estimate, static_cast<std::uint64_t>(*picture)) : estimate;
}

void PathControl::on_transport_sent(std::uint16_t transport_sequence, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  delay_.on_sent(transport_sequence, bytes, now);
  follow_path_locked(now);
}

void PathControl::on_media_sent(std::uint16_t sequence, std::size_t bytes, bool key_frame, bool picture_end,
                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  retransmissions_.on_sent(sequence, bytes, now);
  follow_path_locked(now);
  if (after_silence_) {
    auto& after = *after_silence_;
    // in_key_frame_ still holds the previous packet's state here, so only a key frame's first
    // packet after the answer sets fresh_from.
    if (key_frame && !in_key_frame_ && after.answered_at && !after.fresh_from) after.fresh_from = sequence;
    // The 16-bit difference handles wrap: fresh_from 65000 and sequence 488 give 1024, the length
    // of the history, and the record is dropped.
    if (after.fresh_from &&
        static_cast<std::uint16_t>(sequence - *after.fresh_from) >= RetransmissionBudget::history)
      after_silence_.reset();
  }
  in_key_frame_ = key_frame && !picture_end;
  if (key_frame) key_frames_.key_frame_sent(now);
  if (picture_end) first_picture_sent_ = true;
}

void PathControl::on_rtcp_received(std::span<const std::uint8_t> compound, Clock::time_point now) {
  // Parsing needs no shared state, so it runs before the lock is taken.
  const RtcpContents contents = read_rtcp(compound);
  std::lock_guard lock(mutex_);
  // Runs before answered_at is set, so a silence that has just begun gets its AfterSilence first,
  // and this packet counts as the answer to it.
  follow_path_locked(now);
  // Whatever the viewer sends says it hears again (a request for a key frame or a packet may well
  // come before its first feedback).
  if (after_silence_ && !after_silence_->answered_at) after_silence_->answered_at = now;
  for (const ReportBlock& r : contents.reports)
    round_trip_.on_report_block(r.last_sender_report, r.delay_since_last_sender_report, now);
  // The round trip is updated before the feedback, so the delay estimate already has the new
  // value.
  delay_.set_rtt(round_trip_.rtt());
  for (const TransportFeedback& fb : contents.feedback) {
    delay_.on_feedback(fb, now);
    feedback_seen_ = true;
  }
  follow_path_locked(now);
}

void PathControl::on_rtcp_sent(std::span<const std::uint8_t> compound, Clock::time_point now) {
  const RtcpContents contents = read_rtcp(compound);
  std::lock_guard lock(mutex_);
  for (const SenderReport& sr : contents.sender_reports) round_trip_.on_sender_report(sr.ntp_middle, now);
}

bool PathControl::allow_retransmission(std::uint16_t sequence, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  follow_path_locked(now);
  // The signed 16-bit difference puts a sequence before fresh_from across wrap. Until a fresh key
  // frame has begun, every request is refused.
  if (after_silence_ && (!after_silence_->fresh_from ||
                         static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *after_silence_->fresh_from)) < 0))
    return false;
  const auto verdict = retransmissions_.judge(sequence, now, round_trip_.rtt(), sendable_bps_locked());
  // Requests are kept only while probing, at most one history's worth, with no duplicates.
  if (verdict == RetransmissionBudget::Verdict::over_share && delay_.probing(now) &&
      deferred_.size() < RetransmissionBudget::history &&
      std::find(deferred_.begin(), deferred_.end(), sequence) == deferred_.end())
    deferred_.push_back(sequence);
  return verdict == RetransmissionBudget::Verdict::resend;
}

std::vector<std::uint16_t> PathControl::take_deferred_retransmissions(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  follow_path_locked(now);
  // Until the probe is over, nothing is handed out; std::exchange then empties deferred_, so each
  // request is given once.
  if (!probe_over_) return {};
  return std::exchange(deferred_, {});
}

bool PathControl::allow_key_frame(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return key_frames_.request(now, round_trip_.rtt());
}

Clock::time_point PathControl::pace(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Until then, packets leave at once, and the pacer's state is left untouched.
  if (!feedback_seen_ || !first_picture_sent_) return now;
  double rate = pace_factor * static_cast<double>(delay_.estimate_bps());
  std::optional<std::uint64_t> steady;
  if (const auto picture = picture_with_share_locked()) {
    // The rate is capped at 2.5 times the picture's rate with its share: a 2,000,000 bit/s picture
    // caps it at 5,000,000. The steady rate is the picture's rate with its share.
    rate = std::min(rate, picture_pace_factor * *picture);
    steady = static_cast<std::uint64_t>(*picture);
  }
  return pacer_.slot(bytes, now, static_cast<std::uint64_t>(rate), steady);
}

std::optional<PathControl::Estimate> PathControl::estimate(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // on_tick comes first so that receiving and take_resumed see any silence up to now.
  delay_.on_tick(now);
  follow_path_locked(now);
  if (!feedback_seen_) return std::nullopt;
  // The picture gets 85% of the estimate: 2,000,000 gives 1,700,000.
  const auto media = static_cast<std::uint64_t>((1 - RetransmissionBudget::share) *
                                                static_cast<double>(delay_.estimate_bps()));
  // The viewer asks for a key frame of its own after the silence too: whichever comes first is the
  // one key frame, the other is passed over (two back to back would double the freeze).
  const bool key_frame_needed = delay_.take_resumed() && key_frames_.request(now, round_trip_.rtt());
  return Estimate{media, delay_.receiving(), key_frame_needed};
}

void PathControl::set_picture_rate(std::uint64_t bps) {
  std::lock_guard lock(mutex_);
  picture_bps_ = bps;
}

std::chrono::milliseconds PathControl::rtt() const {
  std::lock_guard lock(mutex_);
  return round_trip_.rtt();
}

}  // namespace tamsvelo::congestion
