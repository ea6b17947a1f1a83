#include "stream/congestion/delay_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tamsvelo::congestion {
namespace {

constexpr std::size_t trend_window = 20;
constexpr double smoothing = 0.9;
constexpr double threshold_gain = 4.0;
constexpr int max_deltas = 60;
constexpr double overuse_time_ms = 10.0;
constexpr double threshold_up = 0.0087;
constexpr double threshold_down = 0.039;
constexpr double min_threshold = 6.0;
constexpr double max_threshold = 600.0;
constexpr std::chrono::milliseconds group_span{5};
constexpr std::int64_t burst_span_us = 5'000;
constexpr std::int64_t max_burst_us = 100'000;
constexpr double decrease_factor = 0.85;
constexpr std::chrono::milliseconds acked_window{500};
constexpr std::chrono::milliseconds acked_minimum{250};
constexpr std::chrono::seconds history_age{2};
constexpr std::int64_t drain_window_us = 500'000;
constexpr std::size_t drain_pairs_minimum = 10;
constexpr std::size_t arrived_limit = 8192;
constexpr std::size_t history_limit = 20'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double slope(const std::deque<std::pair<double, double>>& points) {
  double sx = 0, sy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
  }
  const double mx = sx / static_cast<double>(points.size());
  const double my = sy / static_cast<double>(points.size());
  double num = 0, den = 0;
  for (const auto& [x, y] : points) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  return den == 0 ? std::nan("") : num / den;
}

}  // namespace

Usage TrendlineDetector::update(double arrival_delta_ms, double send_delta_ms, double arrival_ms) {
  const double delta = arrival_delta_ms - send_delta_ms;
  deltas_ = std::min(deltas_ + 1, 1000);
  if (first_arrival_ms_ < 0) first_arrival_ms_ = arrival_ms;
  accumulated_ms_ += delta;
  smoothed_ms_ = smoothing * smoothed_ms_ + (1 - smoothing) * accumulated_ms_;
  window_.emplace_back(arrival_ms - first_arrival_ms_, smoothed_ms_);
  if (window_.size() > trend_window) window_.pop_front();
  double trend = previous_trend_;
  if (window_.size() == trend_window) {
    const double s = slope(window_);
    if (!std::isnan(s)) trend = s;
  }
  detect(trend, send_delta_ms, arrival_ms);
  return usage_;
}

void TrendlineDetector::detect(double trend, double send_delta_ms, double now_ms) {
  if (deltas_ < 2) {
    usage_ = Usage::normal;
    return;
  }
  const double modified = std::min(deltas_, max_deltas) * trend * threshold_gain;
  if (modified > threshold_) {
    if (time_over_using_ms_ < 0)
      time_over_using_ms_ = send_delta_ms / 2;
    else
      time_over_using_ms_ += send_delta_ms;
    ++overuse_count_;
    if (time_over_using_ms_ > overuse_time_ms && overuse_count_ > 1 && trend >= previous_trend_) {
      time_over_using_ms_ = 0;
      overuse_count_ = 0;
      usage_ = Usage::overusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    usage_ = Usage::underusing;
  } else {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    usage_ = Usage::normal;
  }
  previous_trend_ = trend;
  adapt_threshold(modified, now_ms);
}

void TrendlineDetector::adapt_threshold(double modified_trend, double now_ms) {
  if (threshold_updated_ms_ < 0) threshold_updated_ms_ = now_ms;
  const double magnitude = std::abs(modified_trend);
  // A spike far above the threshold is a sudden change (a cut, a reroute), not noise to learn.
  if (magnitude > threshold_ + 15) {
    threshold_updated_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? threshold_down : threshold_up;
  const double elapsed = std::clamp(now_ms - threshold_updated_ms_, 0.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * elapsed, min_threshold, max_threshold);
  threshold_updated_ms_ = now_ms;
}

RateControl::RateControl(std::uint64_t start_bps, std::uint64_t min_bps, std::uint64_t max_bps)
    : bitrate_(std::clamp(start_bps, min_bps, max_bps)), min_bps_(min_bps), max_bps_(max_bps) {}

std::uint64_t RateControl::update(Usage usage, std::optional<std::uint64_t> acked_bps,
                                  std::optional<std::uint64_t> drained_bps, std::chrono::milliseconds rtt,
                                  Clock::time_point now) {
  switch (usage) {
    case Usage::overusing:
      if (state_ != State::decrease) state_ = State::decrease;
      break;
    case Usage::normal:
      if (state_ == State::hold) {
        state_ = State::increase;
        changed_at_ = now;
      }
      break;
    case Usage::underusing:
      state_ = State::hold;
      break;
  }
  const double acked_kbps = acked_bps ? static_cast<double>(*acked_bps) / 1000.0 : 0.0;
  const double deviation_kbps = capacity_mean_ ? std::sqrt(capacity_variance_ * *capacity_mean_) : 0.0;
  double rate = static_cast<double>(bitrate_);

  if (state_ == State::increase) {
    if (acked_bps && capacity_mean_ && acked_kbps > *capacity_mean_ + 3 * deviation_kbps) capacity_mean_.reset();
    const double elapsed_s =
        changed_at_ ? std::clamp(std::chrono::duration<double>(now - *changed_at_).count(), 0.0, 1.0) : 0.0;
    double increased = rate;
    if (capacity_mean_ && !starting_) {
      // Near the capacity seen last time: about one packet per response time.
      const double response_s = std::chrono::duration<double>(rtt).count() + 0.1;
      const double frame_bits = rate / 30.0;
      const double packets = std::ceil(frame_bits / (1200.0 * 8));
      const double packet_bits = frame_bits / std::max(packets, 1.0);
      increased = rate + std::max(4000.0, packet_bits / response_s) * elapsed_s;
    } else {
      const double factor = std::pow(starting_ ? 2.0 : 1.08, elapsed_s);
      increased = rate + std::max(rate * (factor - 1), 1000.0 * elapsed_s);
    }
    // What has not been seen carried is not promised: at most half again what arrived.
    if (acked_bps) {
      const double limit = 1.5 * static_cast<double>(*acked_bps) + 10'000;
      increased = rate < limit ? std::min(increased, limit) : rate;
    }
    rate = increased;
    changed_at_ = now;
  } else if (state_ == State::decrease) {
    // One cut per round trip at most (and not more often than feedback comes): the cut needs that
    // long to show in the delay.
    const auto wait = std::clamp(rtt, std::chrono::milliseconds(100), std::chrono::milliseconds(200));
    if (!decreased_at_ || now - *decreased_at_ >= wait) {
      // A little below what the path carried. What the viewer received over the last half second
      // says so only of a sender that keeps the path full; a picture-paced one leaves it quiet
      // between pictures (on a light desktop most of the time), and a cut to a share of that
      // average on every over-use, real or from the jitter of a loaded machine, took the rate to
      // a fraction of the path that the increase, held to half again what arrives, could not
      // leave. Where a queue stood, what arrived behind it shows the path's own rate.
      std::optional<double> carried;
      if (acked_bps) carried = static_cast<double>(*acked_bps);
      if (drained_bps) carried = std::max(carried.value_or(0.0), static_cast<double>(*drained_bps));
      double decreased = decrease_factor * carried.value_or(rate);
      if (decreased > rate && capacity_mean_) decreased = decrease_factor * *capacity_mean_ * 1000.0;
      // What arrived over half a second of a picture-paced sender is a noisy measure: a quiet
      // spell in it must not take the rate down to nothing in one step.
      decreased = std::max(decreased, 0.5 * rate);
      if (decreased < rate) rate = decreased;
      if (carried) {
        const double carried_kbps = *carried / 1000.0;
        if (capacity_mean_ && carried_kbps < *capacity_mean_ - 3 * deviation_kbps) capacity_mean_.reset();
        if (!capacity_mean_) {
          capacity_mean_ = carried_kbps;
        } else {
          const double alpha = 0.05;
          *capacity_mean_ = (1 - alpha) * *capacity_mean_ + alpha * carried_kbps;
        }
        const double norm = std::max(*capacity_mean_, 1.0);
        const double error = *capacity_mean_ - carried_kbps;
        capacity_variance_ = std::clamp((1 - 0.05) * capacity_variance_ + 0.05 * error * error / norm, 0.4, 2.5);
      }
      decreased_at_ = now;
      starting_ = false;
    }
    state_ = State::hold;
    changed_at_ = now;
  }
  bitrate_ = static_cast<std::uint64_t>(std::clamp(rate, static_cast<double>(min_bps_), static_cast<double>(max_bps_)));
  return bitrate_;
}

void RateControl::probed(std::uint64_t arrived_bps, Clock::time_point now) {
  const double rate = std::clamp(static_cast<double>(arrived_bps), static_cast<double>(min_bps_),
                                 static_cast<double>(max_bps_));
  bitrate_ = static_cast<std::uint64_t>(rate);
  capacity_mean_ = rate / 1000.0;
  starting_ = false;
  state_ = State::hold;
  changed_at_ = now;
}

DelayBasedEstimate::DelayBasedEstimate(Settings settings)
    : settings_(settings), control_(settings.start_bps, settings.min_bps, settings.max_bps) {}

std::int64_t DelayBasedEstimate::unwrap(std::uint16_t sequence) const {
  if (!last_sent_sequence_) return sequence;
  const std::int64_t last = *last_sent_sequence_;
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(last)));
  return last + diff;
}

void DelayBasedEstimate::on_sent(std::uint16_t transport_sequence, std::size_t bytes, Clock::time_point now) {
  const std::int64_t sequence = unwrap(transport_sequence);
  if (!last_sent_sequence_ || sequence > *last_sent_sequence_) last_sent_sequence_ = sequence;
  history_[sequence] = Sent{now, bytes};
  if (!probe_) {
    probe_ = Probe{sequence, sequence, now, now, now, {}, std::nullopt, false};
  } else if (!probe_->done && sequence == probe_->last + 1 && now - probe_->last_sent_at <= settings_.probe_gap &&
             now - probe_->sent_at <= settings_.probe_span) {
    probe_->last = sequence;
    probe_->last_sent_at = now;
  } else if (!probe_->done && probe_too_short() && now - probe_->began <= settings_.probe_span) {
    // Too few to measure anything: the burst may only start now. The key frame's parameter sets
    // leave in a packet of their own, at times over 10 ms ahead of its slices.
    probe_ = Probe{sequence, sequence, now, now, probe_->began, {}, probe_->first_feedback, false};
  }
  while (!history_.empty() &&
         (history_.size() > history_limit || now - history_.begin()->second.at > history_age))
    history_.erase(history_.begin());
  on_tick(now);
}

std::optional<std::uint64_t> DelayBasedEstimate::acked_bps(Clock::time_point now) const {
  if (!first_acked_ || now - *first_acked_ < acked_minimum) return std::nullopt;
  std::size_t bytes = 0;
  for (const auto& [at, b] : acked_)
    if (now - at <= acked_window) bytes += b;
  const auto span = std::min<Clock::duration>(acked_window, now - *first_acked_);
  return static_cast<std::uint64_t>(8.0 * static_cast<double>(bytes) / std::chrono::duration<double>(span).count());
}

bool DelayBasedEstimate::on_arrival(Clock::time_point sent, std::int64_t arrival_us, Clock::time_point now) {
  (void)now;
  if (!current_) {
    current_ = Group{sent, sent, arrival_us, arrival_us};
    return false;
  }
  if (sent < current_->first_sent) return false;  // sent before the group under way: out of order
  // Packets released together after a stall somewhere on the path (they arrive closer together
  // than they were sent, within a few milliseconds) belong to the group they queued behind: their
  // bunching says the queue emptied, not that it grew.
  const std::int64_t arrival_delta_us = arrival_us - current_->last_arrival_us;
  const auto send_delta_us = std::chrono::duration_cast<std::chrono::microseconds>(sent - current_->last_sent).count();
  const bool burst = arrival_delta_us - send_delta_us < 0 && arrival_delta_us <= burst_span_us &&
                     arrival_us - current_->first_arrival_us < max_burst_us;
  if (sent - current_->first_sent <= group_span || burst) {
    current_->last_sent = std::max(current_->last_sent, sent);
    current_->last_arrival_us = std::max(current_->last_arrival_us, arrival_us);
    return false;
  }
  bool updated = false;
  if (previous_) {
    updated = true;
    const double send_delta = ms(current_->last_sent - previous_->last_sent);
    const double arrival_delta = static_cast<double>(current_->last_arrival_us - previous_->last_arrival_us) / 1000.0;
    detector_.update(arrival_delta, send_delta, static_cast<double>(current_->last_arrival_us) / 1000.0);
  }
  previous_ = current_;
  current_ = Group{sent, sent, arrival_us, arrival_us};
  return updated;
}

void DelayBasedEstimate::on_feedback(const TransportFeedback& feedback, Clock::time_point now) {
  last_feedback_ = now;
  bool overused = false;
  bool updated = false;
  for (const PacketStatus& status : feedback.packets) {
    const std::int64_t sequence = unwrap(status.sequence);
    if (acked_up_to_ && sequence <= *acked_up_to_) continue;  // named before
    if (last_sent_sequence_ && sequence > *last_sent_sequence_) continue;  // never sent
    auto it = history_.find(sequence);
    if (it == history_.end()) continue;
    acked_up_to_ = sequence;
    if (!status.arrival_us) continue;
    acked_.emplace_back(now, it->second.bytes);
    if (!first_acked_) first_acked_ = now;
    arrived_.push_back(Arrived{
        std::chrono::duration_cast<std::chrono::microseconds>(it->second.at.time_since_epoch()).count(),
        *status.arrival_us, it->second.bytes});
    while (arrived_.size() > arrived_limit || *status.arrival_us - arrived_.front().arrival_us > drain_window_us)
      arrived_.pop_front();
    if (probe_ && sequence >= probe_->first && sequence <= probe_->last) {
      if (!probe_->done) probe_->arrivals.emplace_back(*status.arrival_us, it->second.bytes);
      // The queue the burst made for itself says how fast it drained (the probe's measure), not
      // that the path is overused: its delays are not looked at.
      continue;
    }
    if (on_arrival(it->second.at, *status.arrival_us, now)) {
      updated = true;
      if (detector_.usage() == Usage::overusing) overused = true;
    }
  }
  while (!acked_.empty() && now - acked_.front().first > acked_window) acked_.pop_front();
  if (silent_) {
    silent_ = false;
    resumed_ = true;
    // The queue the silence left behind is not the path's: start the delay picture afresh.
    current_.reset();
    previous_.reset();
    // Nor is the silence what the path carries: measured over a window that still held it, the
    // first over-use after it (the key frame the viewer needs, leaving at the estimate) would cut
    // the rate to a share of a fraction of the path, and the key frame would crawl. What the viewer
    // receives is measured afresh, this feedback only starting the clock (what it names arrived
    // before it).
    acked_.clear();
    first_acked_ = now;
    arrived_.clear();
  }
  if (probe_ && !probe_->done) {
    if (!probe_->first_feedback) probe_->first_feedback = now;
    // Every packet of the burst named (lost ones too) once it has stopped leaving (a burst too short
    // to measure anything may still be followed by the real one), or enough time for the rest to
    // have come.
    const bool burst_over = now - probe_->last_sent_at > settings_.probe_gap &&
                            (!probe_too_short() || now - probe_->began > settings_.probe_span);
    if ((burst_over && acked_up_to_ && *acked_up_to_ >= probe_->last) ||
        now - *probe_->first_feedback >= settings_.feedback_timeout)
      finish_probe(now);
  }
  // Only a fresh look at the delay moves the rate: a feedback that completed no group of packets
  // says nothing new about the queue.
  if (updated) control_.update(overused ? Usage::overusing : detector_.usage(), acked_bps(now), drained_bps(), rtt_, now);
}

std::optional<std::uint64_t> DelayBasedEstimate::drained_bps() const {
  if (arrived_.size() < 2) return std::nullopt;
  // The one-way delay (up to the clocks' offset) of a packet that met no queue.
  std::int64_t fastest = INT64_MAX;
  for (const Arrived& a : arrived_) fastest = std::min(fastest, a.arrival_us - a.sent_us);
  std::size_t pairs = 0;
  std::size_t bytes = 0;
  std::int64_t span_us = 0;
  for (std::size_t i = 1; i < arrived_.size(); ++i) {
    const Arrived& a = arrived_[i];
    const std::int64_t gap = a.arrival_us - arrived_[i - 1].arrival_us;
    if (gap <= 0) continue;
    // It waited at least as long as the path took from the one before it to it: it was queued
    // before that one left, and the path carried nothing else of ours between the two.
    if (a.arrival_us - a.sent_us - fastest < gap) continue;
    ++pairs;
    bytes += a.bytes;
    span_us += gap;
  }
  if (pairs < drain_pairs_minimum || span_us <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(8e6 * static_cast<double>(bytes) / static_cast<double>(span_us));
}

bool DelayBasedEstimate::probing(Clock::time_point now) const {
  return probe_ && !probe_->done && now - probe_->began <= settings_.probe_span + settings_.feedback_timeout;
}

bool DelayBasedEstimate::probe_too_short() const {
  return probe_->last - probe_->first + 1 < static_cast<std::int64_t>(settings_.probe_packets);
}

void DelayBasedEstimate::finish_probe(Clock::time_point now) {
  probe_->done = true;
  auto& a = probe_->arrivals;
  if (probe_too_short() || a.size() < 2) return;
  std::sort(a.begin(), a.end());
  // The first arrival only starts the clock: the bytes after it took the span to come.
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < a.size(); ++i) bytes += a[i].second;
  const double span_s = static_cast<double>(a.back().first - a.front().first) / 1e6;
  // Arrivals closer than the viewer's clock can tell say only that the path is fast.
  const double rate = span_s > 0 ? 8.0 * static_cast<double>(bytes) / span_s : static_cast<double>(settings_.max_bps);
  // As with every decrease, a margin below what arrived, so the queue the burst left can drain.
  control_.probed(static_cast<std::uint64_t>(std::min(decrease_factor * rate, static_cast<double>(settings_.max_bps))), now);
}

void DelayBasedEstimate::on_tick(Clock::time_point now) {
  // The oldest packet no feedback has named yet.
  std::optional<Clock::time_point> oldest;
  auto it = acked_up_to_ ? history_.upper_bound(*acked_up_to_) : history_.begin();
  if (it != history_.end()) oldest = it->second.at;
  const bool waiting = oldest && now - *oldest > settings_.feedback_timeout;
  const bool quiet = !last_feedback_ || now - *last_feedback_ > settings_.feedback_timeout;
  // A silence says nothing of what the path carries (a cut, a viewer gone, a network changing
  // under it), so the estimate stays: the path that comes back is measured afresh, and one that
  // came back narrower shows it in its delay at once. Lowering it here only made the key frame the
  // viewer needs after the silence crawl out at a fraction of the path.
  if (waiting && quiet) silent_ = true;
}

}  // namespace tamsvelo::congestion
