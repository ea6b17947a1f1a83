#pragma once
// The task that carries one viewer's video: joins the chosen monitor's hub, waits for the
// connection, writes every frame from the first key frame on to the track, follows the viewer's
// monitor choice and keeps the session's capture geometry in step with the hub.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "stream/monitors.hpp"
#include "stream/session_handle.hpp"
#include "stream/webrtc/video_track.hpp"

namespace tamsvelo {

inline constexpr std::chrono::seconds connect_deadline{30};
inline constexpr std::chrono::milliseconds session_tick{50};
inline constexpr std::chrono::milliseconds min_sample_duration{4};
inline constexpr std::chrono::milliseconds max_sample_duration{200};

inline constexpr const char* not_connected_text = "30초 안에 연결되지 않음";
inline constexpr const char* streaming_ended_text = "스트리밍 종료";

struct StreamSessionArgs {
  SessionRecords session;
  std::shared_ptr<VideoTrack> track;
  // Only tests shorten it.
  std::chrono::steady_clock::duration connect_timeout = connect_deadline;
  std::function<std::vector<MonitorInfo>()> list_monitors = tamsvelo::list_monitors;
};

// Must run on a strand (the runtime's spawn gives one).
boost::asio::awaitable<void> stream_session(StreamSessionArgs args);

// The time since the previous frame, held within 4..200 ms.
std::chrono::nanoseconds clamp_sample_duration(std::chrono::nanoseconds elapsed);

// True when an H.264 access unit (Annex B) holds an IDR picture: a decoder can start with it.
bool starts_decoding(std::span<const std::uint8_t> access_unit);

// The first primary monitor's index, else 0.
std::uint64_t default_monitor(const std::vector<MonitorInfo>& monitors);

}  // namespace tamsvelo
