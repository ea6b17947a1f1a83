#include "agent/relay_session.hpp"
#include "update/self_update.hpp"
#include "update/updater.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>

#include "agent/agent.hpp"
#include "agent/device_name.hpp"
#include "agent/relay_protocol.hpp"
#include "api/http_client.hpp"
#include "agent/app_state.hpp"
#include "build_settings.hpp"
#include "config/config.hpp"
#include "core/tls.hpp"
#include "stream/webrtc/answerer.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view online_text = "온라인 — 다른 기기에서 접속 가능";
constexpr std::string_view other_account_text = "같은 계정의 기기만 접속할 수 있습니다";

// An aborted relay task must stop where it is: no end text, no status.
asio::awaitable<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

void reject(const RelayConnection& c, const std::string& to, std::string reason) {
  send_signal(c.sender, to, {{"kind", "reject"}, {"reason", std::move(reason)}});
}

asio::awaitable<std::optional<std::string>> on_relay_error(RelayConnection& c, const json& msg) {
  const std::string code = text_member(msg, "code");
  const std::string message = text_member(msg, "message");
  if ((code == "id_owned" || code == "id_in_use") && !c.is_registered) {
    {
      auto config = co_await c.state->config.lock();
      config->device_id.reset();  // in memory only: the next registration's id is saved
    }
    co_return message + " — 새 ID로 재시도";
  }
  if (code == "unauthorized") co_return "unauthorized: " + message;
  c.ports.events->emit("signal-error", nlohmann::ordered_json{{"code", code}, {"message", message}});
  co_return std::nullopt;
}

asio::awaitable<void> on_signal(RelayConnection& c, const json& msg) {
  const std::string from = text_member(msg, "from");
  auto email = msg.find("email");
  const bool same_account = !c.account_email.empty() && email != msg.end() && email->is_string() &&
                            email->get_ref<const std::string&>() == c.account_email;
  auto data_it = msg.find("data");
  const json data = data_it != msg.end() ? *data_it : json(nullptr);
  const std::string kind = text_member(data, "kind");

  if (kind == "offer") {
    if (!same_account) co_return reject(c, from, std::string(other_account_text));
    auto sdp = data.find("sdp");
    auto description = read_session_description(sdp != data.end() ? *sdp : json(nullptr));
    if (!description) co_return reject(c, from, "잘못된 offer: " + description.error());
    c.start_offer(OfferRequest{read_monitor_index(data), std::move(description).value(), session_key(from, data), from},
                  c.sender);
  } else if (kind == "update") {
    if (same_account) c.start_update(from, c.sender);
  } else if (kind == "bye") {
    // No account test: the key holds the sender's id, which the relay sets.
    auto sessions = co_await c.state->sessions.lock();
    if (auto ended = sessions->extract(session_key(from, data))) co_await close_session(std::move(ended.mapped()));
  } else {
    c.ports.events->emit("signal", nlohmann::ordered_json(msg));
  }
}

}  // namespace

void start_remote_update(Ports ports, std::shared_ptr<AppState> state, std::string from, RelaySender sender) {
  // Status lines go back on the connection that carried the request; once it has ended they are dropped.
  UpdateStatusSend send = [sender = std::move(sender)](std::string text) { return sender.send(std::move(text)); };
  auto task = run_remote_update(program_updater_config(state->http), std::move(ports), std::move(from), std::move(send));
  if (state->runtime) state->runtime->spawn(std::move(task), "remote update");
}

asio::awaitable<std::optional<std::string>> handle_relay_text(RelayConnection& c, std::string_view text) {
  const json msg = parse_incoming(text);
  const std::string type = text_member(msg, "type");
  if (type == "authed") {
    if (c.is_registered) co_return std::nullopt;
    c.account_email = text_member(msg, "email");
    (void)c.sender.send(register_message(c.device_id, local_device_name(), relay_os_name, build::version));
  } else if (type == "registered") {
    c.is_registered = true;
    const std::string id = text_member(msg, "id");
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

namespace {

// Shared by the session's main loop and its reader; both run on the session's strand.
struct Link {
  explicit Link(const asio::any_io_executor& executor) : wake(executor), reader_gate(executor) {}
  asio::steady_timer wake;         // cancelled whenever there may be something to do
  asio::steady_timer reader_gate;  // the reader waits here until its message was handled
  std::optional<std::string> incoming;
  std::optional<std::string> read_end;
  bool ended = false;
};

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<Ws> ws, std::shared_ptr<Link> link) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    (void)n;
    if (link->ended) co_return;
    if (ec) {
      link->read_end = is_end_of_stream(ec) ? std::string("서버가 연결을 닫음") : "연결 끊김: " + ec.message();
      link->wake.cancel();
      co_return;
    }
    if (!ws->got_text()) continue;
    link->incoming = beast::buffers_to_string(buffer.data());
    link->wake.cancel();
    link->reader_gate.expires_at(asio::steady_timer::time_point::max());
    co_await link->reader_gate.async_wait(use_tuple);
    if (link->ended) co_return;
  }
}

template <class Ws>
asio::awaitable<std::string> run_connected(std::shared_ptr<Ws> ws, Ports ports,
                                           std::shared_ptr<AppState> state, const std::string& token,
                                           const std::optional<std::string>& device_id) {
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(executor);
  auto outbox = std::make_shared<RelayOutbox>([executor, link] {
    asio::post(executor, [link] { link->wake.cancel(); });
  });
  // However the session ends (its end text, an abort, the runtime going away), it leaves no
  // sender that still accepts texts and no reader behind, and sends no close message.
  struct Teardown {
    std::shared_ptr<Ws> ws;
    std::shared_ptr<Link> link;
    std::shared_ptr<RelayOutbox> outbox;
    ~Teardown() {
      outbox->close();
      link->ended = true;
      link->wake.cancel();
      link->reader_gate.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  } teardown{ws, link, outbox};

  RelaySender sender(outbox);
  state->relay_tx.exchange(std::make_shared<RelaySender>(sender));
  (void)sender.send(auth_message(token));

  RelayConnection connection{ports, state, sender, device_id, {}, false, {}, {}};
  auto runtime = state->runtime;
  connection.start_offer = [ports, state, runtime, executor](OfferRequest request, RelaySender to_viewer) {
    auto task = handle_offer(std::move(request), ports, state, std::move(to_viewer));
    if (runtime) runtime->spawn(std::move(task), "offer");
    else asio::co_spawn(executor, std::move(task), asio::detached);
  };
  connection.start_update = [ports, state](std::string from, RelaySender to_device) {
    if (state->relay.remote_update) state->relay.remote_update(ports, std::move(from), std::move(to_device));
    else start_remote_update(ports, state, std::move(from), std::move(to_device));
  };

  const auto period = state->relay.ping_period;
  auto next_tick = asio::steady_timer::clock_type::now();  // the first tick is due at once
  asio::co_spawn(executor, read_messages(ws, link), asio::detached);
  ws->text(true);

  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // None of the three has priority: a random one is looked at first, the others follow.
    const unsigned first = pick() % 3;
    bool acted = false;
    for (unsigned i = 0; i < 3 && !acted; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (auto text = outbox->try_pop()) {
            acted = true;
            auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
            (void)n;
            co_await throw_if_aborted();
            if (ec) co_return "전송 실패: " + ec.message();
          }
          break;
        case 1:
          if (asio::steady_timer::clock_type::now() >= next_tick) {
            acted = true;
            next_tick += period;  // ticks missed while busy are made up one after another
            (void)sender.send(ping_message());
          }
          break;
        default:
          if (link->incoming) {
            acted = true;
            std::string text = std::move(*link->incoming);
            link->incoming.reset();
            auto end = co_await handle_relay_text(connection, text);
            link->reader_gate.cancel();
            if (end) co_return std::move(*end);
          } else if (link->read_end) {
            co_return *link->read_end;
          }
          break;
      }
    }
    if (acted) continue;
    link->wake.expires_at(next_tick);
    co_await link->wake.async_wait(use_tuple);
    co_await throw_if_aborted();
  }
}

struct Endpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};

std::optional<Endpoint> parse_ws_url(const std::string& url) {
  // The WebSocket schemes share the HTTP URL form; only the scheme word differs.
  std::string as_http;
  bool tls = false;
  if (url.rfind("wss://", 0) == 0) {
    as_http = "https://" + url.substr(6);
    tls = true;
  } else if (url.rfind("ws://", 0) == 0) {
    as_http = "http://" + url.substr(5);
  } else {
    return std::nullopt;
  }
  auto parsed = parse_url(as_http);
  if (!parsed) return std::nullopt;
  return Endpoint{tls, parsed->host, parsed->port, parsed->target};
}

std::string host_header(const Endpoint& e) {
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  const bool default_port = e.port == (e.tls ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(e.port);
}

asio::awaitable<boost::system::error_code> resolve(const Endpoint& e, tcp::resolver::results_type& out) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(e.host, ec);
  if (!ec) {
    out = tcp::resolver::results_type::create(tcp::endpoint(address, e.port), e.host, std::to_string(e.port));
    co_return boost::system::error_code{};
  }
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(e.host, std::to_string(e.port), use_tuple);
  out = std::move(results);
  co_return rec;
}

std::string connect_failure(const std::string& text) { return "연결 실패: " + text; }

// Relay texts are small and each is awaited by someone: with Nagle's algorithm a text written
// while the previous one is unacknowledged waits for the relay's delayed acknowledgement (40 ms
// on Linux), which held back the registration and every answer behind a ping or a status line.
void send_at_once(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<std::string> relay_session(Ports ports, std::shared_ptr<AppState> state) {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> device_id;
  {
    auto config = co_await state->config.lock();
    server = config->server;
    token = config->token;
    device_id = config->device_id;
  }
  if (!token) co_return "unauthorized: 로그인 필요";

  const std::string url = relay_url(server);
  auto endpoint = parse_ws_url(url);
  if (!endpoint) co_return connect_failure("invalid URL: " + url);

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver::results_type endpoints;
  if (auto ec = co_await resolve(*endpoint, endpoints); ec) {
    co_await throw_if_aborted();
    co_return connect_failure(ec.message());
  }
  co_await throw_if_aborted();
  const std::string host = host_header(*endpoint);

  if (!endpoint->tls) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(executor);
    auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, use_tuple);
    (void)ep;
    co_await throw_if_aborted();
    if (cec) co_return connect_failure(cec.message());
    send_at_once(beast::get_lowest_layer(*ws).socket());
    auto [hec] = co_await ws->async_handshake(host, endpoint->target, use_tuple);
    co_await throw_if_aborted();
    if (hec) co_return connect_failure(hec.message());
    co_return co_await run_connected(ws, ports, state, *token, device_id);
  }

  auto tls = state->relay.tls ? state->relay.tls : default_client_tls_context();
  auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(executor, *tls);
  auto& tls_stream = ws->next_layer();
  boost::system::error_code literal;
  asio::ip::make_address(endpoint->host, literal);
  if (literal && !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint->host.c_str()))
    co_return connect_failure("invalid server name: " + endpoint->host);
  tls_stream.set_verify_mode(ssl::verify_peer);
  tls_stream.set_verify_callback(ssl::host_name_verification(endpoint->host));
  auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, use_tuple);
  (void)ep;
  co_await throw_if_aborted();
  if (cec) co_return connect_failure(cec.message());
  send_at_once(beast::get_lowest_layer(*ws).socket());
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  co_await throw_if_aborted();
  if (tec) co_return connect_failure(tec.message());
  auto [hec] = co_await ws->async_handshake(host, endpoint->target, use_tuple);
  co_await throw_if_aborted();
  if (hec) co_return connect_failure(hec.message());
  co_return co_await run_connected(ws, ports, state, *token, device_id);
}

}  // namespace tamsvelo
