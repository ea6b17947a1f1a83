#include "stream/hub/send_budget.hpp"

#include <algorithm>

namespace tamsvelo {

void SendBudget::report(std::uint64_t subscriber, std::uint64_t estimate_bps, bool receiving) {
  std::lock_guard lock(mutex_);
  // Until a path has been measured its pictures leave unpaced (the first of them is the probe that
  // measures it): what the path could not carry of them was dropped on the way, not queued here.
  // Held against the pictures after them, they only kept back the key frame the viewer then asks
  // for, by seconds on a narrow path. A path at least as wide as the capture path's rate carried
  // them: they still count against that rate.
  if (viewers_.empty() && (ceiling_bps_ == 0 || estimate_bps < ceiling_bps_)) level_bits_ = 0;
  viewers_[subscriber] = Viewer{estimate_bps, receiving};
}

void SendBudget::leave(std::uint64_t subscriber) {
  std::lock_guard lock(mutex_);
  viewers_.erase(subscriber);
}

std::optional<std::uint64_t> SendBudget::slowest_locked() const {
  std::optional<std::uint64_t> receiving;
  std::optional<std::uint64_t> any;
  for (const auto& [id, v] : viewers_) {
    any = any ? std::min(*any, v.estimate_bps) : v.estimate_bps;
    if (v.receiving) receiving = receiving ? std::min(*receiving, v.estimate_bps) : v.estimate_bps;
  }
  return receiving ? receiving : any;
}

std::optional<std::uint64_t> SendBudget::slowest() const {
  std::lock_guard lock(mutex_);
  return slowest_locked();
}

std::optional<std::uint64_t> SendBudget::current() const {
  std::lock_guard lock(mutex_);
  return rate_bps_;
}

std::uint64_t SendBudget::budget_locked(std::uint64_t ceiling_bps) const {
  const auto slowest = slowest_locked();
  return slowest ? std::min(ceiling_bps, *slowest) : ceiling_bps;
}

std::uint64_t SendBudget::rate(std::uint64_t ceiling_bps) {
  std::lock_guard lock(mutex_);
  rate_bps_ = budget_locked(ceiling_bps);
  ceiling_bps_ = ceiling_bps;
  return *rate_bps_;
}

double SendBudget::allowance_bits_locked() const {
  const double budget = static_cast<double>(budget_locked(ceiling_bps_));
  const double path = static_cast<double>(slowest_locked().value_or(ceiling_bps_));
  return std::chrono::duration<double>(burst).count() * std::min(path, 2 * budget);
}

void SendBudget::drain_locked(Clock::time_point now) {
  if (rate_bps_ && drained_at_ && now > *drained_at_) {
    const double seconds = std::chrono::duration<double>(now - *drained_at_).count();
    level_bits_ = std::max(0.0, level_bits_ - seconds * static_cast<double>(budget_locked(ceiling_bps_)));
  }
  if (!drained_at_ || now > *drained_at_) drained_at_ = now;
}

bool SendBudget::allows(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!rate_bps_) return true;
  drain_locked(now);
  return level_bits_ <= allowance_bits_locked();
}

void SendBudget::spent(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drain_locked(now);
  level_bits_ += 8.0 * static_cast<double>(bytes);
}

}  // namespace tamsvelo
