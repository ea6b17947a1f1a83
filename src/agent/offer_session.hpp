#pragma once
// Offer sessions: a viewer's offer turned into an answer (or a rejection) through the relay
// connection it came on, the session map that keeps them, and signals from the front end.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/relay_options.hpp"
#include "agent/relay_sender.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "stream/session_handle.hpp"
#include "stream/webrtc/sdp.hpp"
#include "stream/session_log.hpp"

namespace tamsvelo {

struct AppState;

inline constexpr std::string_view no_relay_text = "중개 서버에 연결되지 않음";
inline constexpr std::string_view channel_closed_text = "channel closed";

// Queues a signal to the device `to`; dropped without a trace once that connection has ended.
void send_signal(const RelaySender& sender, std::string_view to, const nlohmann::json& data);

// A session's status lines: each goes to the log file and to the viewer as kind `log`.
SessionLog offer_session_log(std::optional<std::filesystem::path> data_dir, std::string from, std::string sid,
                             RelaySender sender);

struct OfferRequest {
  std::optional<std::uint64_t> mon;
  SessionDescription offer;
  std::string key;   // session_key: "{from}/{sid}"
  std::string from;  // the viewer's device id
};

// Answers (with `answerer`, or when it is null with the program's) or rejects one offer; the
// answered session is kept in `state.sessions` under its key, replacing (after closing) an older
// one under the same key.
boost::asio::awaitable<void> handle_offer(OfferRequest request, Ports ports, std::shared_ptr<AppState> state,
                                          RelaySender sender, AnswerFn answerer);

// Stops and closes one session, ignoring how the close went.
boost::asio::awaitable<void> close_session(SessionHandle handle);

// The body of the command signal_send: queues {"data","to","type":"signal"} on the current relay
// connection.
Status signal_send(AppState& state, const std::string& to, const nlohmann::json& data);

}  // namespace tamsvelo
