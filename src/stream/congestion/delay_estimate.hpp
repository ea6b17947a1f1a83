#pragma once
// A delay-based estimate of what a viewer's path carries, in the way of the delay-gradient
// congestion control for real-time media: packets are grouped by when they were sent, the growth
// of the one-way delay between groups is smoothed and fitted to a trend line, an over-use
// detector with an adaptive threshold turns the trend into over-use, normal or under-use, and an
// additive-increase/multiplicative-decrease controller moves the rate.
//
// Loss alone does not move it: lost packets simply give no delay sample. A queue that fills does,
// long before it overflows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "stream/congestion/rtcp_reader.hpp"

namespace tamsvelo::congestion {

using Clock = std::chrono::steady_clock;

enum class Usage { normal, overusing, underusing };

// Fits a line through the smoothed accumulated delay of the last groups and turns its slope into
// a usage signal against a threshold that follows the slope's own spread.
class TrendlineDetector {
 public:
  // One more pair of groups: how much later the second arrived than the first (viewer's clock)
  // and was sent (ours), and when it arrived.
  Usage update(double arrival_delta_ms, double send_delta_ms, double arrival_ms);
  Usage usage() const { return usage_; }
  double threshold() const { return threshold_; }

 private:
  void detect(double trend, double send_delta_ms, double now_ms);
  void adapt_threshold(double modified_trend, double now_ms);

  std::deque<std::pair<double, double>> window_;  // (arrival since the first, smoothed delay)
  double first_arrival_ms_ = -1;
  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  int deltas_ = 0;
  double previous_trend_ = 0;
  double threshold_ = 12.5;
  double threshold_updated_ms_ = -1;
  double time_over_using_ms_ = -1;
  int overuse_count_ = 0;
  Usage usage_ = Usage::normal;
};

// The rate controller: increases while the path shows no queue, cuts to a share of what actually
// arrived when it does, and holds while a queue drains.
class RateControl {
 public:
  RateControl(std::uint64_t start_bps, std::uint64_t min_bps, std::uint64_t max_bps);
  // A usage signal with the rate the viewer has been receiving (none while unknown) and the rate
  // the path's queue was lately seen to drain at (none while no queue was seen).
  std::uint64_t update(Usage usage, std::optional<std::uint64_t> acked_bps, std::optional<std::uint64_t> drained_bps,
                       std::chrono::milliseconds rtt, Clock::time_point now);
  std::uint64_t bitrate() const { return bitrate_; }
  bool starting() const { return starting_; }
  // What a burst of packets was seen to arrive at: the path's capacity as far as the burst could
  // show it. The rate starts from there (what reached the viewer, not more) instead of climbing to
  // it, and increases carefully near it.
  void probed(std::uint64_t arrived_bps, Clock::time_point now);

 private:
  enum class State { hold, increase, decrease };
  std::uint64_t bitrate_;
  std::uint64_t min_bps_;
  std::uint64_t max_bps_;
  State state_ = State::increase;
  bool starting_ = true;  // no queue seen yet: increase fast
  std::optional<Clock::time_point> changed_at_;
  std::optional<Clock::time_point> decreased_at_;
  // Where the last decreases happened (bits per second): near it, increase additively.
  std::optional<double> capacity_mean_;
  double capacity_variance_ = 0.4;
};

class DelayBasedEstimate {
 public:
  struct Settings {
    std::uint64_t start_bps = 300'000;
    std::uint64_t min_bps = 50'000;
    std::uint64_t max_bps = 100'000'000;
    // Without feedback for packets sent this long ago, the path counts as silent.
    std::chrono::milliseconds feedback_timeout{1000};
    // The packets that leave one after the other from the first one on (the first picture, sent
    // whole), none more than `probe_gap` after the one before and all within `probe_span` of the
    // first, are a probe of the path when there are at least `probe_packets` of them. A feedback
    // that comes while they leave does not end the burst: the viewer answers what has arrived while
    // the rest is still leaving (on a loaded machine a 100 KB picture takes tens of milliseconds).
    // Packets too few to be a probe that leave ahead of it within `probe_span` are passed over.
    std::chrono::milliseconds probe_gap{10};
    std::chrono::milliseconds probe_span{250};
    std::size_t probe_packets = 10;
  };
  DelayBasedEstimate() : DelayBasedEstimate(Settings{}) {}
  explicit DelayBasedEstimate(Settings settings);

  // Every packet that carries a transport-wide sequence number, when it leaves.
  void on_sent(std::uint16_t transport_sequence, std::size_t bytes, Clock::time_point now);
  // A feedback packet from the viewer.
  void on_feedback(const TransportFeedback& feedback, Clock::time_point now);
  // Looks at the silence of the path; call it now and then (every feedback and send does too).
  void on_tick(Clock::time_point now);
  void set_rtt(std::chrono::milliseconds rtt) { rtt_ = rtt; }

  std::uint64_t estimate_bps() const { return control_.bitrate(); }
  // What the viewer has received lately, by its feedback; none while unknown.
  std::optional<std::uint64_t> acked_bps(Clock::time_point now) const;
  // The rate the path carried the packets of the last half second that arrived with a queue ahead
  // of them (each already waiting when the one before it arrived): the path's own rate, where
  // what the viewer received over the same time also holds the sender's quiet spells between
  // pictures. None while too few arrived that way.
  std::optional<std::uint64_t> drained_bps() const;
  // Feedback comes for what is sent.
  bool receiving() const { return !silent_; }
  // Feedback came again after a silence (once per silence): what was sent meanwhile is lost and
  // the viewer needs a key frame.
  bool take_resumed() { return std::exchange(resumed_, false); }
  // The first burst is still leaving or its feedback still coming: the estimate is the starting
  // one, not yet the path's. Not longer than a probe's span and the feedback timeout after the
  // first packet (a viewer that never answers leaves it at the starting one).
  bool probing(Clock::time_point now) const;
  Usage usage() const { return detector_.usage(); }

 private:
  struct Sent {
    Clock::time_point at;
    std::size_t bytes;
  };
  struct Group {
    Clock::time_point first_sent;
    Clock::time_point last_sent;
    std::int64_t last_arrival_us;
    std::int64_t first_arrival_us;
  };
  std::int64_t unwrap(std::uint16_t sequence) const;
  // True when a group was completed and the detector looked at it.
  bool on_arrival(Clock::time_point sent, std::int64_t arrival_us, Clock::time_point now);

  Settings settings_;
  TrendlineDetector detector_;
  RateControl control_;
  std::chrono::milliseconds rtt_{100};
  std::map<std::int64_t, Sent> history_;
  std::optional<std::int64_t> last_sent_sequence_;
  std::optional<std::int64_t> acked_up_to_;  // highest sequence a feedback has named
  std::optional<Group> current_;
  std::optional<Group> previous_;
  std::deque<std::pair<Clock::time_point, std::size_t>> acked_;  // bytes received, by feedback time
  struct Arrived {
    std::int64_t sent_us;  // our clock
    std::int64_t arrival_us;  // the viewer's
    std::size_t bytes;
  };
  std::deque<Arrived> arrived_;  // the last half second's arrivals, in the order they were named
  std::optional<Clock::time_point> first_acked_;
  std::optional<Clock::time_point> last_feedback_;
  bool silent_ = false;
  bool resumed_ = false;
  // The first burst: its sequence numbers, and the arrivals (viewer's clock) and sizes seen so far.
  struct Probe {
    std::int64_t first = 0;
    std::int64_t last = 0;
    Clock::time_point sent_at;
    Clock::time_point last_sent_at;
    Clock::time_point began;  // the first packet of the stream
    std::vector<std::pair<std::int64_t, std::size_t>> arrivals;
    std::optional<Clock::time_point> first_feedback;
    bool done = false;
  };
  std::optional<Probe> probe_;
  bool probe_too_short() const;
  void finish_probe(Clock::time_point now);
};

}  // namespace tamsvelo::congestion
