#pragma once
// The answering peer connection on GStreamer's webrtcbin: appsrc (H.264 access units) ->
// rtph264pay -> webrtcbin, with the session's PeerHandler receiving its events. GStreamer stays
// behind the class (its Core, peer_core.hpp); tests reach the webrtcbin through
// peer_connection_testing.hpp.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "stream/webrtc/ice_settings.hpp"
#include "stream/webrtc/peer_handler.hpp"
#include "stream/webrtc/sdp.hpp"
#include "stream/webrtc/video_track.hpp"

namespace tamsvelo {

// Initialises GStreamer once and checks the elements the session needs.
Status ensure_gstreamer();

// A connected viewer sends RTCP reports and congestion feedback many times a second: this long a
// silence means it has gone (closed without a word, killed, or cut off), and is reported as the
// state disconnected. Looked at twice a second.
inline constexpr std::chrono::seconds viewer_silence_limit{5};
inline constexpr std::uint64_t viewer_check_interval_ns = 500'000'000;

inline constexpr const char* stream_id = "tamsvelo";
inline constexpr const char* track_id = "screen";

class PeerConnection {
 public:
  struct Core;

  static Result<std::shared_ptr<PeerConnection>> create(const IceSettings& ice, std::shared_ptr<PeerHandler> handler);
  // Released without close: the pipeline is torn down without a closed report.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The local H.264 track, sent with the chosen payload; starts the pipeline.
  Result<std::shared_ptr<VideoTrack>> add_video_track(const H264Choice& codec);

  // Coroutine parameters are references (GCC 12: see core/runtime.hpp). Callers await at once, so
  // the referenced values outlive the call.
  boost::asio::awaitable<Status> set_remote_description(const SessionDescription& offer);
  boost::asio::awaitable<Result<SessionDescription>> create_answer();
  boost::asio::awaitable<Status> set_local_description(const SessionDescription& answer);
  // With the candidates gathered so far.
  std::optional<SessionDescription> local_description() const;

  // Both stop the pipeline (off the runtime's threads) and end the data channels' events.
  // close() then reports the state closed, unless that was the last state reported: the session's
  // own end when it is closed from outside.
  boost::asio::awaitable<Status> close();
  // No report: for a session that has ended already.
  boost::asio::awaitable<void> close_silently();

 private:
  friend struct PeerConnectionTesting;
  explicit PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tamsvelo
