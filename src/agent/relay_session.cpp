#include "agent/relay_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <random>

#include "agent/relay_messages.hpp"
#include "agent/relay_protocol.hpp"
#include "app/app_state.hpp"
#include "core/async_queue.hpp"
#include "core/connect_stream.hpp"
#include "core/tls.hpp"
#include "stream/webrtc/answerer.hpp"  // the answerer handed on to each offer

namespace tamsvelo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using WebSocket = websocket::stream<ConnectedStream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An aborted relay task must stop where it is: no end text, no status.
asio::awaitable<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// What the reader hands the loop: the next text message, or the end of the stream with its text.
struct Incoming {
  std::string text;
  bool ended = false;
};

// Between the reader and the loop: one message at a time, the next read only once the loop has
// handled the last one.
struct Inbox {
  AsyncQueue<Incoming> messages{1};
  AsyncQueue<Notice> handled{1};
};

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Runs beside the loop on the session's strand; `wake` tells the loop there is something to look at.
asio::awaitable<void> read_messages(std::shared_ptr<WebSocket> ws, Inbox inbox, AsyncQueue<Notice> wake) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    (void)n;
    if (ec) {
      std::string end = is_end_of_stream(ec) ? std::string("서버가 연결을 닫음") : "연결 끊김: " + ec.message();
      if (inbox.messages.try_push(Incoming{std::move(end), true})) (void)wake.try_push(Notice{});
      co_return;
    }
    if (!ws->got_text()) continue;
    if (!inbox.messages.try_push(Incoming{beast::buffers_to_string(buffer.data()), false})) co_return;  // ended
    (void)wake.try_push(Notice{});
    auto handled = co_await inbox.handled.pop();
    if (!handled) co_return;
  }
}

asio::awaitable<Failure> run_connected(std::shared_ptr<WebSocket> ws, Ports ports, std::shared_ptr<AppState> state,
                                       RelayOptions options, const std::string& token,
                                       const std::optional<std::string>& device_id) {
  auto executor = co_await asio::this_coro::executor;
  RelayOutbox outbox;
  Inbox inbox;
  // However the session ends (its end text, an abort, the runtime going away), it leaves no
  // sender that still accepts texts and no reader behind, and sends no close message.
  struct Teardown {
    std::shared_ptr<WebSocket> ws;
    RelayOutbox outbox;
    Inbox inbox;
    ~Teardown() {
      outbox.texts.close_and_clear();
      outbox.wake.close();
      inbox.messages.close_and_clear();
      inbox.handled.close();
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  } teardown{ws, outbox, inbox};

  RelaySender sender(outbox);
  state->relay_tx.exchange(std::make_shared<RelaySender>(sender));
  (void)sender.send(auth_message(token));

  RelayConnection connection{ports, state, sender, device_id, {}, false, {}, {}};
  auto runtime = state->runtime;
  connection.start_offer = [ports, state, runtime, executor, answer = options.answer](OfferRequest request,
                                                                                   RelaySender to_viewer) {
    auto task = handle_offer(std::move(request), ports, state, std::move(to_viewer), answer);
    if (runtime) runtime->spawn(std::move(task), "offer");
    else asio::co_spawn(executor, std::move(task), asio::detached);
  };
  connection.start_update = [ports, state, remote_update = options.remote_update](std::string from,
                                                                                  RelaySender to_device) {
    if (remote_update) remote_update(ports, std::move(from), std::move(to_device));
    else start_remote_update(ports, state, std::move(from), std::move(to_device));
  };

  const auto period = options.ping_period;
  auto next_tick = asio::steady_timer::clock_type::now();  // the first tick is due at once
  asio::steady_timer tick(executor);
  asio::co_spawn(executor, read_messages(ws, inbox, outbox.wake), asio::detached);
  ws->text(true);

  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // None of the three has priority: a random one is looked at first, the others follow.
    const unsigned first = pick() % 3;
    bool acted = false;
    for (unsigned i = 0; i < 3 && !acted; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (auto text = outbox.texts.try_pop()) {
            acted = true;
            auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
            (void)n;
            co_await throw_if_aborted();
            if (ec) co_return fail("전송 실패: " + ec.message());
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
          if (auto incoming = inbox.messages.try_pop()) {
            acted = true;
            if (incoming->ended) co_return fail(std::move(incoming->text));
            auto end = co_await handle_relay_text(connection, incoming->text);
            (void)inbox.handled.try_push(Notice{});
            if (end) co_return std::move(*end);
          }
          break;
      }
    }
    if (acted) continue;
    // Nothing to do until a text is queued, a message arrives or the next tick falls due; a
    // notice that lost the race to the tick stays queued and costs one more look round.
    tick.expires_at(next_tick);
    using namespace asio::experimental::awaitable_operators;
    co_await (outbox.wake.pop() || tick.async_wait(use_tuple));
    co_await throw_if_aborted();
  }
}

// The WebSocket schemes share the HTTP URL form; only the scheme word differs.
std::optional<ParsedUrl> parse_ws_url(const std::string& url) {
  if (url.rfind("wss://", 0) == 0) return parse_url("https://" + url.substr(6));
  if (url.rfind("ws://", 0) == 0) return parse_url("http://" + url.substr(5));
  return std::nullopt;
}

Failure connect_failure(const std::string& text) { return fail("연결 실패: " + text); }

// Relay texts are small and each is awaited by someone: with Nagle's algorithm a text written
// while the previous one is unacknowledged waits for the relay's delayed acknowledgement (40 ms
// on Linux), which held back the registration and every answer behind a ping or a status line.
void send_at_once(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<Failure> relay_session(Ports ports, std::shared_ptr<AppState> state, RelayOptions options) {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> device_id;
  {
    auto config = co_await state->config.lock();
    server = config->server;
    token = config->token;
    device_id = config->device_id;
  }
  if (!token) co_return fail(FailureKind::unauthorized, "unauthorized: 로그인 필요");

  const std::string url = relay_url(server);
  auto endpoint = parse_ws_url(url);
  if (!endpoint) co_return connect_failure("invalid URL: " + url);

  // Everything up to the opened WebSocket shares one deadline: a relay (or a name server) that
  // never answers would otherwise hold the client in "connecting" for good.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_limit;
  std::shared_ptr<asio::ssl::context> tls;
  if (endpoint->https) tls = options.tls ? options.tls : default_client_tls_context();
  auto connected = co_await connect_stream(*endpoint, tls.get(), deadline);
  co_await throw_if_aborted();
  if (!connected) co_return connect_failure(connected.error());

  auto ws = std::make_shared<WebSocket>(std::move(connected).value());
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  send_at_once(tcp_layer.socket());
  tcp_layer.expires_at(deadline);
  auto [hec] = co_await ws->async_handshake(host_header(*endpoint), endpoint->target, use_tuple);
  co_await throw_if_aborted();
  if (hec) co_return connect_failure(hec.message());
  tcp_layer.expires_never();
  co_return co_await run_connected(ws, ports, state, std::move(options), *token, device_id);
}

}  // namespace tamsvelo
