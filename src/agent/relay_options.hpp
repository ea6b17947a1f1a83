#pragma once
// What the relay client may be given instead of the program's defaults: tests bring their own
// trust, shorter keep-alive, connect limit and back-off, and their own answerer or remote update.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ports.hpp"
#include "core/result.hpp"
#include "stream/webrtc/sdp.hpp"
#include "stream/session_log.hpp"

namespace tamsvelo {

class RelaySender;
struct Answer;

inline constexpr std::chrono::seconds relay_ping_period{25};
// From resolving the relay's name to the opened WebSocket, as long as a request to the service may
// take in all.
inline constexpr std::chrono::seconds relay_connect_limit{15};

// Answers one offer (the program's answerer by default).
using AnswerFn = std::function<boost::asio::awaitable<Result<Answer>>(
    std::optional<std::uint64_t> mon, const SessionDescription& offer, const SessionLog& log)>;
// Starts the remote update asked for by the device `from`; reports through `sender`.
using RemoteUpdateFn = std::function<void(Ports ports, std::string from, RelaySender sender)>;

struct RelayOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: the program's one client context
  std::chrono::steady_clock::duration ping_period = relay_ping_period;
  std::chrono::steady_clock::duration connect_limit = relay_connect_limit;
  // The wait between attempts, asked for in whole seconds; null: a real wait of that length.
  std::function<boost::asio::awaitable<void>(std::uint64_t seconds)> wait;
  AnswerFn answer;                 // null: create_answer with the program's options
  RemoteUpdateFn remote_update;    // null: the program's remote update
};

}  // namespace tamsvelo
