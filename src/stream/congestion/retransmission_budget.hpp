#pragma once
// Which retransmissions a viewer's NACKs may have. A lost packet is resent at most once per round
// trip (the viewer repeats its NACK until the packet arrives, and on a queued path it repeats it
// long before a resent copy could have arrived), never once it has left the NACK history, and all
// retransmissions together take at most a fixed share of what the path carries: on a path that
// loses because it is full, resending everything would only fill it more.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tamsvelo::congestion {

class RetransmissionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The packets a NACK may still name (the sender's history holds as many).
  static constexpr std::size_t history = 1024;
  // The part of what may be sent that retransmissions may use; the picture gets the rest.
  static constexpr double share = 0.15;
  // How long a burst of NACKs may draw on the share at once.
  static constexpr std::chrono::milliseconds burst{250};

  // A media packet (not a retransmission) left with this RTP sequence number.
  void on_sent(std::uint16_t sequence, std::size_t bytes, Clock::time_point now);
  enum class Verdict {
    resend,      // it may be resent now, and it is counted
    refused,     // gone from the history, never sent, or resent within the round trip
    over_share,  // the share of `rate_bps` is spent for now
  };
  // The viewer asks for `sequence` again; retransmissions keep to the share of `rate_bps`.
  Verdict judge(std::uint16_t sequence, Clock::time_point now, std::chrono::milliseconds rtt, std::uint64_t rate_bps);
  // The rate the share is taken of has just been measured for the first time: the share starts
  // full at it, as if it had been known from the start (nothing could be resent before).
  void restart() { refilled_at_.reset(); }

 private:
  struct Entry {
    bool used = false;
    std::uint16_t sequence = 0;
    std::size_t bytes = 0;
    std::optional<Clock::time_point> resent_at;
  };
  std::array<Entry, history> entries_{};
  std::optional<std::uint16_t> newest_;
  double tokens_bits_ = 0;
  std::optional<Clock::time_point> refilled_at_;
};

// One key frame for the requests of one round trip: the viewer repeats its request until a key
// frame arrives, so a request is passed over while the key frame it asked for is still being made
// or sent (on a narrow path that takes longer than a round trip) and for one round trip after its
// last packet left (requests sent before it could have arrived).
class KeyFrameGate {
 public:
  using Clock = std::chrono::steady_clock;
  // A key frame asked for and not seen leaving after this long is given up on (the encoder may
  // have been replaced meanwhile): the next request is honoured.
  static constexpr std::chrono::seconds pending_limit{2};
  bool request(Clock::time_point now, std::chrono::milliseconds rtt);
  // A packet of a key frame left (whoever asked for that key frame).
  void key_frame_sent(Clock::time_point now);

 private:
  std::optional<Clock::time_point> granted_at_;  // a request honoured, its key frame not seen yet
  std::optional<Clock::time_point> sent_at_;     // the latest key-frame packet
};

// Spreads packets over time at a rate: the time each may leave so that none leaves earlier than
// the packets before it allow. A queue on the path then sees the rate, not the encoder's bursts.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // How far the pacer may fall behind before it lets packets go at once. The send budget keeps the
  // backlog to about one picture; this only bounds what a collapsed estimate could hold back.
  static constexpr std::chrono::seconds max_delay{2};
  // How far ahead of the steady rate a burst may run: enough for a key frame to leave at the burst
  // rate, so little that no second carries more than 1.25 times the steady rate.
  static constexpr std::chrono::milliseconds steady_tolerance{250};
  // When a packet of `bytes` may leave: at `rate_bps`, and, when a steady rate is given, within it
  // over every stretch longer than `steady_tolerance`.
  Clock::time_point slot(std::size_t bytes, Clock::time_point now, std::uint64_t rate_bps,
                         std::optional<std::uint64_t> steady_bps = std::nullopt);

 private:
  std::optional<Clock::time_point> next_;
  std::optional<Clock::time_point> steady_next_;  // when the steady rate would have sent all so far
};

// The round trip from our sender reports and the viewer's report blocks that echo them.
class RoundTrip {
 public:
  using Clock = std::chrono::steady_clock;
  void on_sender_report(std::uint32_t ntp_middle, Clock::time_point now);
  // A report block's echo of a sender report (0: none yet) and the delay since, in 1/65536 s.
  void on_report_block(std::uint32_t last_sender_report, std::uint32_t delay, Clock::time_point now);
  // Smoothed; 100 ms until measured.
  std::chrono::milliseconds rtt() const { return rtt_; }
  bool measured() const { return measured_; }

 private:
  std::array<std::pair<std::uint32_t, Clock::time_point>, 8> sent_{};
  std::size_t next_ = 0;
  std::chrono::milliseconds rtt_{100};
  bool measured_ = false;
};

}  // namespace tamsvelo::congestion
