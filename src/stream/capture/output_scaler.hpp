#pragma once
// The software path's output size while the encoder cannot keep to its own rate. Full-motion
// content where every picture is new (film grain, noise) makes each picture a scene-change key
// frame, and the encoder's quantizer has a floor for those: at 1920 x 1080 such a picture is
// ~940 KB whatever the target, so the capture path's rate lets through about one a second. With
// each side halved it is a seventh of that, with each side a quarter a twenty-third. So while the
// pictures stay far over their share of that rate, the output size steps down by halves, and it
// steps back up once pictures at the smaller size are small enough that the larger size would
// still leave ample room.
//
// The share is measured against the capture path's own rate, not against what a viewer's path
// carries: on a narrow path a desktop keeps its size and gives up pictures a second instead, since
// text at half the size is no longer read. The size gives way only to content that no path could
// carry at it. A picture's share is what that rate carries in `share`: pictures over it leave
// fewer than eight a second. Stepping down wants `over_pictures` in a row over their share,
// spread over at least `over_for`: one key frame (a new viewer, a window full of new content) is
// no reason, nor is a short burst. Stepping up wants the size to have held for `calm_for`, and the
// pictures of that last stretch, each taken four times as large (the larger size has four times
// the pixels), to average at most half a share. What lies between the two changes nothing, so content that fits at the
// smaller size but would not at the larger one stays where it is instead of flapping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "stream/capture/fit.hpp"

namespace tamsvelo {

struct OutputScalerTiming {
  std::chrono::nanoseconds over_for = std::chrono::seconds(1);
  std::chrono::nanoseconds calm_for = std::chrono::seconds(3);
};

class OutputScaler {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = OutputScalerTiming;

  static constexpr std::chrono::milliseconds share{125};
  static constexpr int over_pictures = 3;
  static constexpr int calm_pictures = 3;
  // Two halvings: 1920 x 1080 goes down to 480 x 270 at most, and never a longer side below 320.
  static constexpr int max_steps = 2;
  static constexpr std::uint32_t min_longer_side = 320;

  // `fitted`: the path's own output size, step 0; `rate_bps`: the capture path's own rate.
  OutputScaler(OutputSize fitted, std::uint64_t rate_bps, Timing timing = {});

  OutputSize size() const { return size_at(step_); }
  int step() const { return step_; }
  // The size `step` halvings below the fitted one (each side halved, its lowest bit cleared).
  OutputSize size_at(int step) const;

  // One picture the encoder made at size(): its bytes, whether it was a key frame the capture loop
  // asked for (its cost says nothing about the content), and when it was made. True when size()
  // has changed: the next picture is to be of the new size.
  bool encoded(std::size_t bytes, bool asked_key_frame, Clock::time_point now);

 private:
  struct Picture {
    Clock::time_point at;
    double bits;
  };
  bool can_step_down() const;
  void change_step(int step, Clock::time_point now);

  OutputSize fitted_;
  double share_bits_;
  Timing timing_;
  int step_ = 0;
  // The first picture at a size is a key frame whatever the content.
  bool first_at_size_ = true;
  Clock::time_point size_since_{};
  int over_run_ = 0;
  Clock::time_point over_since_{};
  std::deque<Picture> recent_;  // at this size, within calm_for
};

}  // namespace tamsvelo
