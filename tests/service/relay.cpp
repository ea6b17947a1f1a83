#include "relay.hpp"

#include "support/test_certificate.hpp"

#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace test_relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

struct Conn {
  int number = 0;
  std::string email;  // empty until authenticated
  bool authed = false;
  std::string id;  // empty until registered
  std::deque<std::string> out;
  std::shared_ptr<asio::steady_timer> wake;
  std::function<void()> close;
  bool closed = false;

  void send(std::string text) {
    if (closed) return;
    out.push_back(std::move(text));
    wake->cancel();
  }
};

struct Device {
  std::string id, email, name, os, ver;
  long long last_seen = 0;
  std::weak_ptr<Conn> conn;  // alive while registered on a connection
  bool online() const {
    auto c = conn.lock();
    return c && !c->closed;
  }
};

struct Relay {
  explicit Relay(const json& c) : config(c) {}
  const json& config;
  const Clock::time_point started = Clock::now();
  int next_conn = 1;
  unsigned long long next_id = 100000001;
  std::map<std::string, Device> devices;
  json received = json::array();
  json opened = json::array();
  Clock::time_point refuse_until{};
  std::deque<json> register_errors;
  std::vector<std::weak_ptr<Conn>> conns;

  const json* account(const std::string& token) const {
    auto accounts = config.find("accounts");
    if (accounts == config.end() || !accounts->is_object()) return nullptr;
    auto a = accounts->find(token);
    return a == accounts->end() ? nullptr : &*a;
  }
  bool cross_account() const {
    auto r = config.find("relay");
    return r != config.end() && r->is_object() && r->value("cross_account", false);
  }
};

std::shared_ptr<Relay> make_relay(const json& config) { return std::make_shared<Relay>(config); }

bool refusing(const Relay& relay) { return Clock::now() < relay.refuse_until; }

namespace {
// The relay's time stamps: milliseconds since it started.
double since_start(const Relay& relay) {
  return std::chrono::duration<double, std::milli>(Clock::now() - relay.started).count();
}
}  // namespace

namespace {

std::string text_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json error_message(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}

void handle(Relay& relay, const std::shared_ptr<Conn>& conn, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  const std::string type = text_of(msg, "type");
  if (type == "auth") {
    const json* account = relay.account(text_of(msg, "token"));
    if (!account) return conn->send(error_message("unauthorized", "invalid token").dump());
    conn->authed = true;
    conn->email = account->value("email", "");
    conn->send(json{{"type", "authed"}, {"email", conn->email}}.dump());
  } else if (type == "register") {
    if (!conn->authed) return conn->send(error_message("unauthorized", "not authenticated").dump());
    if (!relay.register_errors.empty()) {
      json e = relay.register_errors.front();
      relay.register_errors.pop_front();
      return conn->send(error_message(e.value("code", ""), e.value("message", "")).dump());
    }
    std::string id = text_of(msg, "id");
    if (!id.empty()) {
      auto known = relay.devices.find(id);
      if (known != relay.devices.end() && known->second.email != conn->email)
        return conn->send(error_message("id_owned", "id belongs to another account").dump());
      if (known != relay.devices.end() && known->second.online() && known->second.conn.lock() != conn)
        return conn->send(error_message("id_in_use", "id is online elsewhere").dump());
    } else {
      do id = std::to_string(relay.next_id++);
      while (relay.devices.contains(id));
    }
    Device& d = relay.devices[id];
    d = Device{id, conn->email, text_of(msg, "name"), text_of(msg, "os"), text_of(msg, "ver"), unix_seconds(), conn};
    conn->id = id;
    conn->send(json{{"type", "registered"}, {"id", id}}.dump());
  } else if (type == "signal") {
    if (conn->id.empty()) return conn->send(error_message("not_registered", "register first").dump());
    const std::string to = text_of(msg, "to");
    auto target = relay.devices.find(to);
    if (target == relay.devices.end() || (target->second.email != conn->email && !relay.cross_account()))
      return conn->send(error_message("not_found", "no such device: " + to).dump());
    auto peer = target->second.conn.lock();
    if (!peer || peer->closed) return conn->send(error_message("offline", "device is offline: " + to).dump());
    json data = msg.contains("data") ? msg["data"] : json(nullptr);
    peer->send(json{{"type", "signal"}, {"from", conn->id}, {"email", conn->email}, {"data", data}}.dump());
  }
}

template <class Ws>
asio::awaitable<void> write_out(std::shared_ptr<Ws> ws, std::shared_ptr<Conn> conn) {
  for (;;) {
    while (!conn->out.empty()) {
      std::string text = std::move(conn->out.front());
      conn->out.pop_front();
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
      if (ec) co_return;
    }
    if (conn->closed) co_return;
    conn->wake->expires_at(asio::steady_timer::time_point::max());
    co_await conn->wake->async_wait(use_tuple);
  }
}

template <class Ws>
asio::awaitable<void> run_connection(std::shared_ptr<Relay> relay, std::shared_ptr<Ws> ws,
                                     double upgrade_read_at) {
  auto conn = std::make_shared<Conn>();
  conn->number = relay->next_conn++;
  relay->opened.push_back({{"conn", conn->number}, {"t", upgrade_read_at}});
  conn->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  conn->close = [ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  };
  relay->conns.push_back(conn);
  ws->text(true);
  ws->read_message_max(64 * 1024 * 1024);
  asio::co_spawn(co_await asio::this_coro::executor, write_out(ws, conn), asio::detached);
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    const double t = since_start(*relay);
    relay->received.push_back({{"conn", conn->number}, {"id", conn->id.empty() ? json(nullptr) : json(conn->id)},
                               {"t", t}, {"text", text}});
    handle(*relay, conn, text);
  }
  conn->closed = true;
  conn->wake->cancel();
  if (auto d = relay->devices.find(conn->id); d != relay->devices.end()) d->second.last_seen = unix_seconds();
}

}  // namespace

asio::awaitable<void> serve_relay(std::shared_ptr<Relay> relay, beast::tcp_stream stream,
                                  http::request<http::string_body> upgrade) {
  // Taken before the upgrade is answered: earlier than anything the client does once connected.
  const double upgrade_read_at = since_start(*relay);
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
  auto [ec] = co_await ws->async_accept(upgrade, use_tuple);
  if (ec) co_return;
  co_await run_connection(relay, ws, upgrade_read_at);
}

json relay_devices(const Relay& relay, const std::string& email) {
  json out = json::array();
  for (const auto& [id, d] : relay.devices) {
    if (d.email != email) continue;
    out.push_back({{"id", d.id}, {"name", d.name}, {"os", d.os}, {"online", d.online()},
                   {"last_seen", d.online() ? unix_seconds() : d.last_seen}, {"version", d.ver}});
  }
  return out;
}

std::optional<AdminAnswer> relay_admin(Relay& relay, http::verb method, const std::string& path,
                                       const std::string& body) {
  if (path.rfind("/admin/relay", 0) != 0) return std::nullopt;
  json args = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (args.is_discarded()) return AdminAnswer{400, R"({"error":"body is not JSON"})"};
  auto connections = [&](const json& which) {
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& weak : relay.conns) {
      auto c = weak.lock();
      if (!c || c->closed) continue;
      const bool all = !which.contains("id") && !which.contains("conn");
      if (all || (which.contains("id") && which["id"] == c->id) ||
          (which.contains("conn") && which["conn"] == c->number))
        out.push_back(c);
    }
    return out;
  };

  if (path == "/admin/relay" && method == http::verb::get) {
    json devices = json::array();
    for (const auto& [id, d] : relay.devices)
      devices.push_back({{"id", id}, {"email", d.email}, {"name", d.name}, {"os", d.os}, {"ver", d.ver},
                         {"online", d.online()}});
    return AdminAnswer{200, json{{"received", relay.received}, {"opened", relay.opened}, {"devices", devices},
                                 {"connections", relay.next_conn - 1}}.dump()};
  }
  if (path == "/admin/relay/received" && method == http::verb::delete_) {
    relay.received = json::array();
    return AdminAnswer{200, "{}"};
  }
  if (method != http::verb::post) return AdminAnswer{404, R"({"error":"not found"})"};
  if (path == "/admin/relay/drop") {
    auto list = connections(args);
    for (auto& c : list) c->close();
    return AdminAnswer{200, json{{"dropped", list.size()}}.dump()};
  }
  if (path == "/admin/relay/refuse") {
    relay.refuse_until = Clock::now() + std::chrono::milliseconds(args.value("ms", 0));
    return AdminAnswer{200, "{}"};
  }
  if (path == "/admin/relay/inject") {
    auto list = connections(args);
    std::string text = args.value("text", "");
    if (args.contains("hex")) {  // bytes that are not UTF-8 cannot travel as JSON text
      text.clear();
      const std::string hex = args.value("hex", "");
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    // "@PAD@" in the text becomes `pad` bytes of 'x': large messages without a large request.
    if (auto at = text.find("@PAD@"); at != std::string::npos)
      text.replace(at, 5, std::string(args.value("pad", std::size_t{0}), 'x'));
    for (auto& c : list) c->send(text);
    return AdminAnswer{200, json{{"sent", list.size()}}.dump()};
  }
  if (path == "/admin/relay/register-errors" && args.is_array()) {
    for (const auto& e : args) relay.register_errors.push_back(e);
    return AdminAnswer{200, "{}"};
  }
  return AdminAnswer{404, R"({"error":"not found"})"};
}

TestCertificate make_test_certificate() {
  // The same certificate the HTTPS tests make: P-256, for 127.0.0.1 only.
  const tamsvelo::testing::Certificate made;
  X509* cert = made.cert;
  EVP_PKEY* key = made.key;

  TestCertificate out;
  out.server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(out.server->native_handle(), cert);
  SSL_CTX_use_PrivateKey(out.server->native_handle(), key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace test_relay
