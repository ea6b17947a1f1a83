#pragma once
// What one monitor's encoder may send: the smaller of the capture path's own bit rate and what the
// slowest viewer still receiving can carry, enforced by a leaky bucket that the capture loop asks
// before it captures and encodes a picture. The bucket drains at the budget as it is now (the
// slowest path's latest estimate, never above the capture path's own rate), not at the encoder's
// target as of its last picture. It may be over by what the slowest path carries in `burst`, at
// most twice that of the budget: on a path wider than the budget a key frame (~100 KB whatever
// the target) leaves in its own time and is no reason to skip the ticks after it, while what is
// sent over any second stays near the capture path's rate however far the encoder overshoots.
//
// Viewers that share a monitor share its encoder, so they also share one rate: a picture too big
// for one of them is lost for that one (and costs it a key frame), so the rate follows the slowest.
// A viewer whose path has gone silent (no feedback for its packets) is left out while others still
// receive: one cut-off viewer must not freeze the picture of everyone else. When every viewer has
// gone silent, the slowest of them rules again, so a host never pours into a path that carries
// nothing at a rate it has not seen carried.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace tamsvelo {

class SendBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // How much the bucket may be over before a tick is skipped: what the slowest path carries in
  // this time, at most twice what the budget allows in it. Pictures are not all the same size,
  // and ticks do not fall exactly when the last picture has drained.
  static constexpr std::chrono::milliseconds burst{100};

  // A viewer's current estimate of what its path carries for the picture (bits per second), and
  // whether its path still answers. Called whenever a viewer's estimate changes. The first estimate
  // of a hub without any empties the bucket.
  void report(std::uint64_t subscriber, std::uint64_t estimate_bps, bool receiving);
  // The viewer left; its estimate no longer counts.
  void leave(std::uint64_t subscriber);

  // The encoder's target: min(ceiling, the slowest viewer still receiving). Without any viewer
  // estimate, the ceiling. Until it is first asked, the bucket holds nothing back.
  std::uint64_t rate(std::uint64_t ceiling_bps);
  // The bucket is not over: a picture may be captured and encoded now. It drains at the smaller of
  // the ceiling and the slowest viewer's latest estimate, so a path that has grown wider since the
  // last picture lets the next one go without waiting for an encode to learn it.
  bool allows(Clock::time_point now);
  // One published access unit of `bytes`.
  void spent(std::size_t bytes, Clock::time_point now);

  // The slowest estimate that counts, if any viewer has reported one.
  std::optional<std::uint64_t> slowest() const;
  // The rate last given by rate(), none before.
  std::optional<std::uint64_t> current() const;

 private:
  struct Viewer {
    std::uint64_t estimate_bps = 0;
    bool receiving = true;
  };
  std::optional<std::uint64_t> slowest_locked() const;
  // The slowest path, never above the ceiling: the encoder's target and what the bucket drains at.
  std::uint64_t budget_locked(std::uint64_t ceiling_bps) const;
  // How far the bucket may be over before a tick is skipped.
  double allowance_bits_locked() const;
  void drain_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Viewer> viewers_;
  std::optional<std::uint64_t> rate_bps_;  // none until rate() was first asked: nothing is held back
  std::uint64_t ceiling_bps_ = 0;
  double level_bits_ = 0;
  std::optional<Clock::time_point> drained_at_;
};

}  // namespace tamsvelo
