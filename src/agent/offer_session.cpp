/*
 * Turns a viewer's offer into an answer or a rejection and keeps answered sessions in the shared
 * session map, keyed by "{from}/{sid}". handle_offer locks the map to close any older session
 * under the same key and to prune ended ones. It then releases the lock while the answerer runs,
 * and locks again to store the new handle. Replies and session log lines go back through the
 * RelaySender of the connection that carried the offer. signal_send instead uses whichever sender
 * is currently in the state's `relay_tx` slot.
 */
#include "agent/offer_session.hpp"

#include "agent/relay_protocol.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"
#include "stream/webrtc/answerer.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using nlohmann::json;

void send_signal(const RelaySender& sender, std::string_view to, const json& data) {
  (void)sender.send(signal_message(to, data));
}

SessionLog offer_session_log(std::optional<std::filesystem::path> data_dir, std::string from, std::string sid,
                             RelaySender sender) {
  return make_session_log(
      [data_dir = std::move(data_dir), from = std::move(from), sid = std::move(sid), sender = std::move(sender)](std::string line) {
        append_log_line(data_dir, line);
        send_signal(sender, from, {{"kind", "log"}, {"msg", line}, {"sid", sid}});
      });
}

asio::awaitable<void> close_session(SessionHandle handle) {
  // Either part of a handle may be absent; only the parts present are stopped or closed.
  if (handle.stop) handle.stop->store(true);
  if (handle.peer) (void)co_await handle.peer->close();
}

asio::awaitable<void> handle_offer(OfferRequest request, Ports ports, std::shared_ptr<AppState> state,
                                   RelaySender sender, AnswerFn answerer) {
  {
    auto sessions = co_await state->sessions.lock();
    if (auto older = sessions->extract(request.key)) {
      // The lock stays held while the older session closes, so no offer or bye overtakes it.
      co_await close_session(std::move(older.mapped()));
    }
    // Drops every entry whose stop flag is missing or already set, so sessions that ended on their
    // own do not pile up.
    std::erase_if(*sessions, [](const auto& entry) { return !entry.second.stop || entry.second.stop->load(); });
  }

  const std::string sid = sid_of_key(request.key);
  SessionLog log = offer_session_log(ports.data_dir, request.from, sid, sender);
  append_log_line(ports.data_dir, request.from + " 에서 접속 요청");

  // One plain co_await, whichever answerer (GCC 12: see core/runtime.hpp).
  if (!answerer) {
    answerer = [runtime = state->runtime](std::optional<std::uint64_t> mon, const SessionDescription& offer,
                                          const SessionLog& log) { return create_answer(*runtime, mon, offer, log); };
  }
  // The lock is not held here, so other offers and byes proceed while this answer is built.
  Result<Answer> answer = co_await answerer(request.mon, request.offer, log);
  if (!answer) {
    // A failed answer stores nothing; the viewer gets the error text with this sid.
    send_signal(sender, request.from, {{"kind", "reject"}, {"reason", answer.error()}, {"sid", sid}});
    co_return;
  }
  {
    auto sessions = co_await state->sessions.lock();
    (*sessions)[request.key] = answer->handle;
  }
  // The SDP is sent as a nested object holding both "sdp" and "type".
  send_signal(sender, request.from,
              {{"kind", "answer"},
               {"sdp", {{"sdp", answer->description.sdp}, {"type", answer->description.type}}},
               {"sid", sid}});
}

Status signal_send(AppState& state, const std::string& to, const json& data) {
  // The message is built before locking, so only the send runs under the lock.
  std::string text = signal_message(to, data);
  return state.relay_tx.with([&](const std::shared_ptr<RelaySender>& sender) -> Status {
    if (!sender) return fail(std::string(no_relay_text));
    if (!sender->send(std::move(text))) return fail(std::string(channel_closed_text));
    return {};
  });
}

}  // namespace tamsvelo
