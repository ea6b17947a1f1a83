/*
 * Applies OutputScaler's rules picture by picture. A long enough run of pictures over their share
 * raises the step, and a calm stretch whose pictures would fit at the larger size lowers it. Every
 * change resets the run, the recent window and the time at the size.
 */
#include "stream/capture/output_scaler.hpp"

#include <algorithm>

namespace tamsvelo {

OutputScaler::OutputScaler(OutputSize fitted, std::uint64_t rate_bps, Timing timing)
    : fitted_(fitted),
      share_bits_(static_cast<double>(rate_bps) * std::chrono::duration<double>(share).count()),
      timing_(timing) {}

OutputSize OutputScaler::size_at(int step) const {
  OutputSize s = fitted_;
  // Example: 1920 x 1080 halves to 960 x 540, then to 480 x 270.
  for (int i = 0; i < step; ++i) s = {(s.width / 2) & ~1u, (s.height / 2) & ~1u};
  return s;
}

bool OutputScaler::can_step_down() const {
  if (step_ >= max_steps) return false;
  const OutputSize next = size_at(step_ + 1);
  return std::max(next.width, next.height) >= min_longer_side && std::min(next.width, next.height) > 0;
}

void OutputScaler::change_step(int step, Clock::time_point now) {
  step_ = step;
  first_at_size_ = true;
  size_since_ = now;
  over_run_ = 0;
  recent_.clear();
}

bool OutputScaler::encoded(std::size_t bytes, bool asked_key_frame, Clock::time_point now) {
  if (first_at_size_) {
    first_at_size_ = false;
    size_since_ = now;
    return false;
  }
  if (asked_key_frame) return false;
  const double bits = 8.0 * static_cast<double>(bytes);
  if (bits > share_bits_) {
    if (over_run_ == 0) over_since_ = now;
    ++over_run_;
  } else {
    over_run_ = 0;
  }
  if (over_run_ >= over_pictures && now - over_since_ >= timing_.over_for && can_step_down()) {
    change_step(step_ + 1, now);
    return true;
  }

  if (step_ == 0) return false;
  recent_.push_back(Picture{now, bits});
  while (!recent_.empty() && now - recent_.front().at > timing_.calm_for) recent_.pop_front();
  if (now - size_since_ < timing_.calm_for || recent_.size() < std::size_t(calm_pictures)) return false;
  double sum = 0;
  for (const Picture& p : recent_) sum += p.bits;
  // The mean is taken four times because the larger size has four times the pixels: a mean of
  // 100,000 bits at step 1 counts as 400,000.
  const double mean_at_larger_size = 4.0 * sum / static_cast<double>(recent_.size());
  if (mean_at_larger_size <= 0.5 * share_bits_) {
    change_step(step_ - 1, now);
    return true;
  }
  return false;
}

}  // namespace tamsvelo
