#pragma once
// The host's WebRTC endpoint for one viewer: answers the viewer's offer with a description that
// carries the host's candidates and starts the session's streaming task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "stream/session_handle.hpp"
#include "stream/webrtc/peer_connection.hpp"
#include "stream/webrtc/peer_handler.hpp"
#include "stream/webrtc/sdp.hpp"
#include "stream/session_log.hpp"
#include "stream/webrtc/stream_session.hpp"

namespace tamsvelo {

inline constexpr std::chrono::seconds gathering_deadline{5};
inline constexpr const char* no_answer_text = "answer 생성 실패";

struct AnswerOptions {
  IceSettings ice = default_ice_settings();
  // Tests shorten the connection wait and bring their own data-channel task and monitor list.
  std::chrono::steady_clock::duration connect_timeout = connect_deadline;
  ChannelTaskFn channel_task = default_channel_task();
  std::function<std::vector<MonitorInfo>()> list_monitors = tamsvelo::list_monitors;
};

struct Answer {
  SessionHandle handle;
  SessionDescription description;
};

// Answers `offer`; on success the streaming task is already running on `runtime`. A failure
// carries the WebRTC stack's own text.
// The arguments are references (GCC 12: see core/runtime.hpp); the caller awaits the call, so
// they outlive it.
boost::asio::awaitable<Result<Answer>> create_answer(Runtime& runtime, std::optional<std::uint64_t> mon,
                                                      const SessionDescription& offer, const SessionLog& log,
                                                      const AnswerOptions& options);
// With the program's own options (the build's STUN servers, every interface).
boost::asio::awaitable<Result<Answer>> create_answer(Runtime& runtime, std::optional<std::uint64_t> mon,
                                                      const SessionDescription& offer, const SessionLog& log);

}  // namespace tamsvelo
