// What the relay sends the host: the input is split at line breaks into text messages, handed one
// after another to the handler of a connection that has just sent its auth, until one ends the
// connection. Besides faults, it checks that an offer or an update is only taken from the
// account the relay authenticated, that only the relay's error messages (and a `registered` whose
// id is not the service's digit string) end the connection, that
// every text the host writes back is a compact JSON object it could send, and that every event a
// page would receive can be serialised.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "agent/relay_protocol.hpp"
#include "agent/relay_messages.hpp"

namespace tamsvelo {
namespace {

class CheckingEvents : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) const override {
    (void)payload.dump();  // throws (and so fails the run) on text a page could not be given
  }
  void emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) const override {
    emit(event, payload);
  }
};

std::string member(std::string_view text, const char* key) { return text_member(parse_incoming(text), key); }

// Whether the signal `text` comes from the connection's own account.
bool own_account(std::string_view text, const std::string& account) {
  return !account.empty() && member(text, "type") == "signal" && member(text, "email") == account;
}

// The service's own form of a device id, the only one a `registered` may carry.
bool service_id(std::string_view text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_string()) return false;
  const auto& id = msg["id"].get_ref<const std::string&>();
  return !id.empty() && id.size() <= 32 && id.find_first_not_of("0123456789") == std::string::npos;
}

void check_sent(const std::string& text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object() || msg.dump() != text) std::abort();
  const std::string type = msg.value("type", "");
  if (type != "register" && type != "signal") std::abort();
}

}  // namespace
}  // namespace tamsvelo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsvelo;
  auto state = std::make_shared<AppState>(nullptr, Config{"http://127.0.0.1:1", std::string("token"), std::string("7")});
  Ports ports;
  ports.events = std::make_shared<CheckingEvents>();
  RelayOutbox outbox;

  RelayConnection connection{ports, state, RelaySender(outbox), std::string("7"), {}, false, {}, {}};
  std::string current;  // the message being handled
  connection.start_offer = [&](OfferRequest request, RelaySender) {
    if (!own_account(current, connection.account_email) || request.key.empty()) std::abort();
  };
  connection.start_update = [&](std::string, RelaySender) {
    if (!own_account(current, connection.account_email)) std::abort();
  };

  boost::asio::io_context io;
  // A session a bye may end.
  auto task = [&]() -> boost::asio::awaitable<void> {
    {
      auto sessions = co_await state->sessions.lock();
      (*sessions)["9/s1"] = SessionHandle{make_stop_flag(), nullptr};
    }
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      current = std::string(rest.substr(0, end));
      auto ended = co_await handle_relay_text(connection, current);
      while (auto sent = outbox.texts.try_pop()) check_sent(*sent);
      if (ended) {
        if (member(current, "type") != "error" && !(member(current, "type") == "registered" && !service_id(current)))
          std::abort();
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  };
  boost::asio::co_spawn(io, task(), [](std::exception_ptr e) {
    if (e) std::abort();  // the handler copes with every message itself
  });
  io.run();
  return 0;
}
