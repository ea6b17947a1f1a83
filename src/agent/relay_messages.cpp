#include "agent/relay_messages.hpp"

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/device_name.hpp"
#include "agent/relay_protocol.hpp"
#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "build_settings.hpp"
#include "config/config.hpp"
#include "update/self_update.hpp"
#include "update/updater.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view online_text = "온라인 — 다른 기기에서 접속 가능";
constexpr std::string_view other_account_text = "같은 계정의 기기만 접속할 수 있습니다";

void reject(const RelayConnection& c, const std::string& to, std::string reason) {
  send_signal(c.sender, to, {{"kind", "reject"}, {"reason", std::move(reason)}});
}

asio::awaitable<std::optional<Failure>> on_relay_error(RelayConnection& c, const json& msg) {
  const std::string code = text_member(msg, "code");
  const std::string message = text_member(msg, "message");
  if ((code == "id_owned" || code == "id_in_use") && !c.is_registered) {
    {
      auto config = co_await c.state->config.lock();
      config->device_id.reset();  // in memory only: the next registration's id is saved
    }
    co_return fail(message + " — 새 ID로 재시도");
  }
  if (code == "unauthorized") co_return fail(FailureKind::unauthorized, "unauthorized: " + message);
  c.ports.events->emit("signal-error", nlohmann::ordered_json{{"code", code}, {"message", message}});
  co_return std::nullopt;
}

// The kinds the host acts on itself: offers and updates from its own account, and byes.
asio::awaitable<void> on_host_kind(RelayConnection& c, const std::string& kind, const std::string& from,
                                   const json& data, bool same_account) {
  if (kind == "offer") {
    if (!same_account) co_return reject(c, from, std::string(other_account_text));
    auto sdp = data.find("sdp");
    auto description = read_session_description(sdp != data.end() ? *sdp : json(nullptr));
    if (!description) co_return reject(c, from, "잘못된 offer: " + description.error());
    c.start_offer(OfferRequest{read_monitor_index(data), std::move(description).value(), session_key(from, data), from},
                  c.sender);
  } else if (kind == "update") {
    if (same_account) c.start_update(from, c.sender);
  } else {
    // A bye. No account test: the key holds the sender's id, which the relay sets.
    auto sessions = co_await c.state->sessions.lock();
    if (auto ended = sessions->extract(session_key(from, data))) co_await close_session(std::move(ended.mapped()));
  }
}

bool is_host_kind(const std::string& kind) { return kind == "offer" || kind == "update" || kind == "bye"; }

// Every other signal (answers, rejects, status lines of a session this device views, unknown
// kinds) is for the viewer side: the whole message goes to the pages, which keep what is theirs.
void pass_to_viewer_pages(const RelayConnection& c, const json& msg) {
  c.ports.events->emit("signal", nlohmann::ordered_json(msg));
}

asio::awaitable<void> on_signal(RelayConnection& c, const json& msg) {
  auto data_it = msg.find("data");
  const json data = data_it != msg.end() ? *data_it : json(nullptr);
  const std::string kind = text_member(data, "kind");
  if (!is_host_kind(kind)) co_return pass_to_viewer_pages(c, msg);

  const std::string from = text_member(msg, "from");
  auto email = msg.find("email");
  const bool same_account = !c.account_email.empty() && email != msg.end() && email->is_string() &&
                            email->get_ref<const std::string&>() == c.account_email;
  co_await on_host_kind(c, kind, from, data, same_account);
}

}  // namespace

void start_remote_update(Ports ports, std::shared_ptr<AppState> state, std::string from, RelaySender sender) {
  // Status lines go back on the connection that carried the request; once it has ended they are dropped.
  UpdateStatusSend send = [sender = std::move(sender)](std::string text) { return sender.send(std::move(text)); };
  // Before the ports are moved into the call (its arguments have no order).
  UpdaterConfig config = program_updater_config(state->http, ports.ending);
  auto task = run_remote_update(std::move(config), std::move(ports), std::move(from), std::move(send));
  if (state->runtime) state->runtime->spawn(std::move(task), "remote update");
}

asio::awaitable<std::optional<Failure>> handle_relay_text(RelayConnection& c, std::string_view text) {
  const json msg = parse_incoming(text);
  const std::string type = text_member(msg, "type");
  if (type == "authed") {
    if (c.is_registered) co_return std::nullopt;
    c.account_email = text_member(msg, "email");
    (void)c.sender.send(register_message(c.device_id, local_device_name(), relay_os_name, build::version));
  } else if (type == "registered") {
    // The id becomes a setting and part of every session key: only the service's own form, a
    // string of digits, is taken. Anything else ends the connection as a protocol error.
    const auto id_it = msg.find("id");
    const bool digits = id_it != msg.end() && id_it->is_string() && !id_it->get_ref<const std::string&>().empty() &&
                        id_it->get_ref<const std::string&>().size() <= 32 &&
                        id_it->get_ref<const std::string&>().find_first_not_of("0123456789") == std::string::npos;
    if (!digits) co_return fail("중개 서버 프로토콜 오류: registered의 id가 숫자 문자열이 아닙니다");
    c.is_registered = true;
    const std::string id = id_it->get<std::string>();
    {
      auto config = co_await c.state->config.lock();
      if (config->device_id != id) {
        config->device_id = id;
        (void)save_config(*config, c.ports.data_dir);  // a failure keeps the new id in memory only
      }
    }
    set_status(*c.ports.events, c.state->host, "online", id, std::string(online_text));
  } else if (type == "error") {
    co_return co_await on_relay_error(c, msg);
  } else if (type == "signal") {
    co_await on_signal(c, msg);
  }
  co_return std::nullopt;
}

}  // namespace tamsvelo
