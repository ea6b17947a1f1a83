#pragma once
// The sending side of the session's H.264 track as the streaming task sees it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "stream/hub/encoded_frame.hpp"

namespace tamsvelo {

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // The payload type of the first codec of the sender's send parameters; none when unknown.
  virtual std::optional<std::uint8_t> send_payload_type() const = 0;
  // The SSRCs under which the track is bound to its peer connection.
  virtual std::vector<std::uint32_t> ssrcs() const = 0;
  // One access unit as one media sample; the RTP clock advances by `duration`.
  virtual Status write_sample(const EncodedFrame& frame, std::chrono::nanoseconds duration,
                              std::uint32_t ssrc, std::uint8_t payload_type) = 0;
  // Called (on a GStreamer thread) when the viewer asks for a key frame (PLI or FIR); requests
  // repeated within one round trip are answered by the first.
  virtual void set_keyframe_request_handler(std::function<void()> handler) = 0;

  // What the viewer's path carries for the picture and whether it still answers; none while the
  // viewer gives no congestion feedback.
  struct PathEstimate {
    std::uint64_t media_bps = 0;
    bool receiving = true;
    // The path answers again after a silence: the viewer needs a key frame.
    bool key_frame_needed = false;
  };
  virtual std::optional<PathEstimate> path_estimate() const { return std::nullopt; }
  // The rate the hub's encoder is held to (bits per second): the picture's packets need not leave
  // faster than that, however wide the path.
  virtual void set_picture_rate(std::uint64_t /*bps*/) {}
};

}  // namespace tamsvelo
