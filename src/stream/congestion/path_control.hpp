#pragma once
// One viewer's path as the sender sees it: what leaves, the feedback and reports that come back,
// and from them the estimate reported to the hub's send budget, the pace of the packets, which
// NACKs are answered and which key-frame requests are honoured. Called from the media stack's
// threads; every call takes the object's own lock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "stream/congestion/delay_estimate.hpp"
#include "stream/congestion/retransmission_budget.hpp"

namespace tamsvelo::congestion {

// Whether an H.264 RTP payload carries part of a key frame: an IDR slice or the parameter sets
// sent before one, alone, aggregated or in fragments.
bool carries_key_frame(std::span<const std::uint8_t> payload);

class PathControl {
 public:
  // Packets leave at the estimate: the picture and the retransmissions together stay within it, and
  // a picture's burst never outruns the path. Nor faster than `picture_pace_factor` times the rate
  // the picture is held to (with the retransmissions' share on top): on a wide path a picture far
  // above that rate (the encoder cannot always keep to its target) spreads instead of leaving as
  // one burst. At the picture's rate itself a key frame (~100 KB at 6.2 Mbit/s) would take 130 ms
  // to leave, the pictures after it and the resent packets it needs waiting behind it: a stall on
  // every key frame, on a path that could carry it in a few milliseconds. At 2.5 times (as the
  // common real-time pacers do) it leaves within about a frame and a half. Over any longer stretch
  // packets keep to the picture's rate (with the retransmissions' share) itself: pictures far above
  // it, let through one by one by the send budget, do not add up to bursts of seconds above it.
  static constexpr double pace_factor = 1.0;
  static constexpr double picture_pace_factor = 2.5;

  // A packet with its transport-wide sequence number, as it leaves.
  void on_transport_sent(std::uint16_t transport_sequence, std::size_t bytes, Clock::time_point now);
  // A media packet (not a retransmission) with its RTP sequence number, as it leaves; whether it
  // carries part of a key frame, and whether it is the last of its picture (the RTP marker).
  void on_media_sent(std::uint16_t sequence, std::size_t bytes, bool key_frame, bool picture_end,
                     Clock::time_point now);
  // A compound RTCP packet from the viewer, decrypted.
  void on_rtcp_received(std::span<const std::uint8_t> compound, Clock::time_point now);
  // A compound RTCP packet we send (our sender reports, for the round trip).
  void on_rtcp_sent(std::span<const std::uint8_t> compound, Clock::time_point now);

  // The viewer asks for the packet again: may it be resent now? Resent packets take at most their
  // share of what the host may send: the estimate, or the picture's rate with the share on top
  // when that is lower (on a path wider than the picture the estimate's share would exceed what
  // the pictures themselves use). While the first picture's burst is still measuring the path the
  // estimate is only the starting one: a request over its share is kept and asked again (see
  // take_deferred_retransmissions) once the path is measured, instead of being refused until the
  // viewer repeats it a round trip later. After a silence, packets sent before the first key frame
  // that leaves once the viewer answers again are not resent: the viewer's picture starts afresh
  // from that key frame, and repairing the pictures before it only held it back.
  bool allow_retransmission(std::uint16_t sequence, Clock::time_point now);
  // The requests kept while the first burst measured the path, once it has (each given once), in
  // the order they came: to be asked again.
  std::vector<std::uint16_t> take_deferred_retransmissions(Clock::time_point now);
  // The viewer asks for a key frame: honoured unless one is already on its way to it.
  bool allow_key_frame(Clock::time_point now);
  // When a packet of `bytes` may leave. Until the viewer's first feedback, and until the first
  // picture has left whole, at once: the first picture is a key frame the viewer waits for, and
  // paced at a starting estimate it would take seconds; sent whole, it is seen quickly on a clean
  // path and, on a narrow one, what arrives of it shows the path's rate. The viewer's first
  // feedback may well come while it is still leaving: it does not hold the rest back.
  Clock::time_point pace(std::size_t bytes, Clock::time_point now);

  struct Estimate {
    std::uint64_t media_bps = 0;  // what the picture may use: the estimate less the retransmission share
    bool receiving = true;
    // The path answers again after a silence: the viewer lost what was sent meanwhile. Not when a
    // key frame the viewer asked for is already on its way.
    bool key_frame_needed = false;
  };
  // None until the viewer's feedback has been seen: a viewer that sends none is not held to an
  // estimate it cannot correct.
  std::optional<Estimate> estimate(Clock::time_point now);
  std::chrono::milliseconds rtt() const;
  // The rate the encoder is held to now (bits per second).
  void set_picture_rate(std::uint64_t bps);

 private:
  // The rate the picture is held to with the retransmissions' share on top, if one was given.
  std::optional<double> picture_with_share_locked() const;
  // What retransmissions take their share of: what the host may send on this path.
  std::uint64_t sendable_bps_locked() const;
  // Notices the path going silent and the first burst's measure ending.
  void follow_path_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  DelayBasedEstimate delay_;
  RetransmissionBudget retransmissions_;
  KeyFrameGate key_frames_;
  Pacer pacer_;
  RoundTrip round_trip_;
  bool feedback_seen_ = false;
  bool first_picture_sent_ = false;
  std::optional<std::uint64_t> picture_bps_;
  std::vector<std::uint16_t> deferred_;  // requests kept while the first burst measures the path
  bool probe_over_ = false;
  bool was_receiving_ = true;
  bool in_key_frame_ = false;  // the last media packet was part of a key frame, not its last
  // Since the path last went silent: when the viewer was first heard again, and the first packet of
  // the first key frame that left after that. Gone once that key frame is older than the history,
  // or when none has started within the key frame gate's limit of the viewer answering.
  struct AfterSilence {
    std::optional<Clock::time_point> answered_at;
    std::optional<std::uint16_t> fresh_from;
  };
  std::optional<AfterSilence> after_silence_;
};

}  // namespace tamsvelo::congestion
