#include "api/account.hpp"

#include <array>
#include <list>
#include <memory>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent.hpp"
#include "api/http_client.hpp"
#include "api/sign_in.hpp"
#include "app/app_state.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool body_unless_error_status(unsigned status) { return status < 400 || status > 599; }
bool no_body(unsigned) { return false; }

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

asio::awaitable<Result<json>> account_request(AppState& state, std::string path) {
  auto config = co_await state.config.lock();
  if (!config->token) co_return fail("로그인 필요");
  co_return co_await authorized_request(*state.http, config->server, std::move(path), *config->token);
}

// Each callback connection is served by a task of its own, so a connection that sends nothing (a
// page in the browser probing loopback ports, another local program) never holds up the real
// redirect: it gets `callback_connection_limit` to send its request and take the answer, and at
// most `callback_connection_cap` are open at once (the oldest makes way for a new one).
constexpr std::chrono::seconds callback_connection_limit{3};
constexpr std::size_t callback_connection_cap = 32;

// Shared by one sign-in's wait and its connection tasks, all on one strand.
struct CallbackWait {
  explicit CallbackWait(const asio::any_io_executor& strand) : token_arrived(strand) {
    token_arrived.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<std::string> token;
  asio::steady_timer token_arrived;  // cancelled when `token` is set
  std::list<std::shared_ptr<tcp::socket>> open;  // oldest first

  void close_all() {
    boost::system::error_code ignored;
    for (auto& socket : open) socket->close(ignored);
    open.clear();
  }
};

asio::awaitable<void> serve_callback(std::shared_ptr<tcp::socket> socket, std::shared_ptr<CallbackWait> wait,
                                     std::string nonce) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, callback_connection_limit);
  std::array<char, 8192> buffer{};
  std::size_t n = 0;
  // One read: whatever has arrived by then. Nothing in time counts as an empty request.
  auto read = co_await (socket->async_read_some(asio::buffer(buffer), use_tuple) || limit.async_wait(use_tuple));
  if (read.index() == 0 && !std::get<0>(std::get<0>(read))) n = std::get<1>(std::get<0>(read));
  // Only the first line is looked at, and nothing of the request goes back into the page.
  auto token = parse_callback_token(std::string_view(buffer.data(), n), nonce);
  const std::string answer = callback_answer(token ? login_success_page : bad_request_page);
  limit.expires_after(callback_connection_limit);
  (void)co_await (asio::async_write(*socket, asio::buffer(answer), use_tuple) || limit.async_wait(use_tuple));
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  wait->open.remove(socket);
  if (token && !wait->token) {
    wait->token = std::move(*token);
    wait->token_arrived.cancel();
  }
}

struct CallbackOutcome {
  std::optional<std::string> token;         // none: the time ran out
  std::optional<std::string> accept_error;  // accepting failed
};

// Accepts callback connections until one carries a token behind this sign-in's nonce, or `limit`
// passes. Runs on a strand; every connection still open is closed when it ends.
asio::awaitable<CallbackOutcome> wait_for_token(tcp::acceptor acceptor, std::string nonce,
                                                std::chrono::milliseconds limit) {
  auto strand = co_await asio::this_coro::executor;
  auto wait = std::make_shared<CallbackWait>(strand);
  struct CloseAll {
    std::shared_ptr<CallbackWait> wait;
    ~CloseAll() { wait->close_all(); }
  } close_all{wait};
  asio::steady_timer deadline(strand, limit);
  for (;;) {
    if (wait->token) co_return CallbackOutcome{std::move(wait->token), std::nullopt};
    auto next = co_await (acceptor.async_accept(use_tuple) || wait->token_arrived.async_wait(use_tuple) ||
                          deadline.async_wait(use_tuple));
    if (next.index() == 2) co_return CallbackOutcome{};
    if (next.index() == 1) continue;
    auto [aec, accepted] = std::move(std::get<0>(next));
    if (aec) co_return CallbackOutcome{std::nullopt, error_text(aec)};
    if (wait->open.size() >= callback_connection_cap) {
      boost::system::error_code ignored;
      wait->open.front()->close(ignored);
      wait->open.pop_front();
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    wait->open.push_back(socket);
    asio::co_spawn(strand, serve_callback(socket, wait, nonce), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<json>> authorized_request(HttpClient& http, std::string server, std::string path,
                                                 std::string token) {
  auto request = with_bearer(make_request("GET", server + path), token);
  auto response = co_await http.send(std::move(request), body_unless_error_status);
  if (!response) co_return fail("서버 연결 실패: " + response.error());
  if (response->status == 401) co_return fail("세션 만료 — 다시 로그인");
  if (auto text = status_error_text(*response)) co_return fail(*text);
  if (response->body_error) co_return fail(*response->body_error);
  json value = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) co_return fail("error decoding response body");
  co_return value;
}

asio::awaitable<Result<json>> me(AppState& state) { return account_request(state, "/api/me"); }

asio::awaitable<Result<json>> devices(AppState& state) { return account_request(state, "/api/devices"); }

asio::awaitable<Result<json>> logout(AppState& state, std::optional<std::filesystem::path> data_dir,
                                     const EventSink& events) {
  stop_agent(state);
  auto config = co_await state.config.lock();
  auto token = std::exchange(config->token, std::nullopt);
  if (token) {
    // The service forgets the token if it can; sign-out goes on whatever it answers.
    auto request = with_bearer(make_request("POST", config->server + "/auth/logout"), *token);
    (void)co_await state.http->send(std::move(request), no_body);
  }
  if (auto saved = save_config(*config, data_dir); !saved) co_return saved.failure();
  emit_host_state(events, host_state(state));
  co_return json(nullptr);
}

asio::awaitable<Result<json>> login(std::shared_ptr<AppState> state, Ports ports, LoginOptions options) {
  std::string server;
  {
    auto config = co_await state->config.lock();
    server = config->server;
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  unsigned short port = 0;
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) co_return fail(error_text(ec));

  // Only web addresses go to the desktop's opener, whatever the settings hold.
  // Lives only for this sign-in; the start URL that carries it is never logged.
  const std::string nonce = make_callback_nonce();
  const std::string start_url = login_start_url(server, port, nonce);
  if (!parse_url(start_url)) co_return fail("브라우저 열기 실패: not an http(s) URL: " + server);
  // Opened so that the one-time value shows in no process's arguments.
  if (auto opened = ports.opener->open_url_privately(start_url); !opened)
    co_return fail("브라우저 열기 실패: " + opened.error());

  // The listener and its connections live on a strand of their own until the wait ends.
  auto waited = co_await asio::co_spawn(asio::make_strand(executor),
                                        wait_for_token(std::move(acceptor), nonce, options.wait), asio::use_awaitable);
  if (waited.accept_error) co_return fail(*waited.accept_error);
  if (!waited.token) co_return fail("로그인 시간 초과 (5분)");
  const std::string token = std::move(*waited.token);

  auto account = co_await authorized_request(*state->http, server, "/api/me", token);
  if (!account) co_return account.failure();

  {
    auto config = co_await state->config.lock();
    config->token = token;
    if (auto saved = save_config(*config, ports.data_dir); !saved) co_return saved.failure();
  }
  (void)ports.autostart->set_autostart(true);
  start_agent(*state, std::move(ports), state);
  co_return std::move(account).value();
}

}  // namespace tamsvelo
