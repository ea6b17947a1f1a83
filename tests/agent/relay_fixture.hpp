#pragma once
// The relay client against the loopback test service: a host (the program's relay client on its
// own runtime, with a fake application handle) and other devices speaking the relay protocol
// directly.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/offer_session.hpp"
#include "agent/relay_sender.hpp"
#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tamsvelo::testing {

inline nlohmann::json two_accounts() {
  return {{"accounts",
           {{"token-a", {{"email", "a@example.com"}}},
            {"token-a2", {{"email", "a@example.com"}}},
            {"token-b", {{"email", "b@example.com"}}}}}};
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Another device on the relay, speaking the protocol by hand.
class RelayDevice {
 public:
  RelayDevice(std::uint16_t port, const std::string& token, const std::string& name = "viewer") : ws_(io_) {
    namespace asio = boost::asio;
    boost::beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/ws");
    send({{"type", "auth"}, {"token", token}});
    auto authed = read();
    email = authed.value("email", "");
    send({{"type", "register"}, {"id", nullptr}, {"name", name}, {"os", "Linux"}, {"ver", "0.0.1"}});
    auto registered = read();
    id = registered.value("id", "");
  }
  void send(const nlohmann::json& msg) { ws_.write(boost::asio::buffer(msg.dump())); }
  // The next message, skipping none.
  nlohmann::json read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
  // The next signal data from `from` whose kind is one of `kinds`.
  nlohmann::json read_signal(const std::string& from, std::initializer_list<std::string> kinds) {
    for (;;) {
      auto msg = read();
      if (msg.value("type", "") != "signal" || msg.value("from", "") != from) continue;
      const std::string kind = msg["data"].value("kind", "");
      for (const auto& k : kinds)
        if (k == kind) return msg["data"];
    }
  }
  void signal(const std::string& to, const nlohmann::json& data) {
    send({{"type", "signal"}, {"to", to}, {"data", data}});
  }

  std::string email;
  std::string id;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// The host: AppState with a fake application, its own runtime, the relay client not yet started.
struct Host {
  explicit Host(const std::string& server, std::optional<std::string> token = "token-a",
                std::optional<std::string> device_id = std::nullopt)
      : app(std::make_shared<FakeApp>(dir.path())),
        state(std::make_shared<AppState>(nullptr, Config{server, std::move(token), std::move(device_id)})) {
    state->runtime = &runtime;
  }
  ~Host() {
    stop_agent(*state);
    runtime.shutdown();
  }
  void start() { start_agent(*state, app->ports(), state, relay); }

  std::vector<nlohmann::json> host_states() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->events())
      if (e.name == "host-state") out.push_back(e.payload);
    return out;
  }
  bool online() const { return host_state(*state).status == "online"; }
  std::string id() const { return host_state(*state).id.value_or(""); }

  TempDir dir;
  Runtime runtime{2};
  std::shared_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
  // The relay client's test knobs, given to it at every start.
  RelayOptions relay;
};

// Every text one relay connection sent, in order.
inline std::vector<std::string> texts_sent(const nlohmann::json& relay_state, int conn) {
  std::vector<std::string> out;
  for (const auto& r : relay_state["received"])
    if (r["conn"] == conn) out.push_back(r["text"].get<std::string>());
  return out;
}

}  // namespace tamsvelo::testing
