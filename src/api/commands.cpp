/*
 * Implements the account commands and the authorized GET they share. `me` and `devices` read the
 * token under the settings lock and pass it to authorized_request, which turns the HttpClient
 * outcome into a failure text or parsed JSON. `logout` and `login` change the stored token and
 * save the settings around stopping or starting the relay client. `login` runs a loopback listener
 * raced against a timer: the browser's callback carrying the nonce yields the token, which is
 * checked against /api/me before it is stored. The settings lock is the shared state; login
 * releases it while the browser is open and takes it again to store the token.
 */
#include "api/commands.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent.hpp"
#include "api/http_client.hpp"
#include "api/sign_in.hpp"
#include "agent/app_state.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that hands back error codes in a tuple instead of throwing, so each accept,
// read and write below is checked by value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads the body only outside 400..599, so an error status is reported without reading its body;
// e.g. 200 is read, 404 is not.
bool body_unless_error_status(unsigned status) { return status < 400 || status > 599; }
// The logout call discards the answer, so no body is read for any status.
bool no_body(unsigned) { return false; }

// Codes in the system category go through the platform's OS error text; any other category, such
// as asio's own errors, uses the library message.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// The lock guard lives until the coroutine returns, so the settings stay locked across the whole
// network request. Without a token nothing is sent.
asio::awaitable<Result<json>> account_request(AppState& state, std::string path) {
  auto config = co_await state.config.lock();
  if (!config->token) co_return fail("로그인 필요");
  co_return co_await authorized_request(*state.http, config->server, std::move(path), *config->token);
}

// Accepts callback connections one at a time until one carries a token behind this sign-in's
// nonce.
asio::awaitable<Result<std::string>> wait_for_token(tcp::acceptor& acceptor, std::string nonce) {
  // Ends only by returning a token, by an accept failure, or by cancellation when login's timer
  // wins the race. A connection with the wrong path or nonce gets the error page, and the loop
  // waits for the next one.
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
    if (aec) co_return fail(error_text(aec));
    std::array<char, 8192> buffer{};
    // One read of at most 8192 bytes is all that is parsed; a read error counts as zero bytes,
    // which parses as no token.
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (rec) n = 0;
    // Only the first line is looked at, and nothing of the request goes back into the page.
    auto token = parse_callback_token(std::string_view(buffer.data(), n), nonce);
    const std::string answer = callback_answer(token ? login_success_page : bad_request_page);
    // The write's outcome is ignored: the connection is closed the same way whether or not the
    // page got through.
    co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (token) co_return std::move(*token);
  }
}

}  // namespace

// Checks run in this order: no answer, then 401 before the general status text, then a body read
// failure, then JSON. E.g. 401 gives the session text, while 403 gives "HTTP status client error
// (403 Forbidden) for url (...)". Error bodies are never read, because body_unless_error_status
// skips them.
asio::awaitable<Result<json>> authorized_request(HttpClient& http, std::string server, std::string path,
                                                 std::string token) {
  auto request = with_bearer(make_request("GET", server + path), token);
  auto response = co_await http.send(std::move(request), body_unless_error_status);
  if (!response) co_return fail("서버 연결 실패: " + response.error());
  if (response->status == 401) co_return fail("세션 만료 — 다시 로그인");
  if (auto text = status_error_text(*response)) co_return fail(*text);
  if (response->body_error) co_return fail(*response->body_error);
  // Non-throwing parse: invalid JSON, including an empty body, comes back as a discarded value
  // instead of an exception.
  json value = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) co_return fail("error decoding response body");
  co_return value;
}

asio::awaitable<Result<json>> me(AppState& state) { return account_request(state, "/api/me"); }

asio::awaitable<Result<json>> devices(AppState& state) { return account_request(state, "/api/devices"); }

asio::awaitable<Result<json>> logout(AppState& state, std::optional<std::filesystem::path> data_dir,
                                     const EventSink& events) {
  // The relay client is stopped before the token is dropped, so it does not keep running on a
  // token that is being withdrawn.
  stop_agent(state);
  auto config = co_await state.config.lock();
  // Clears the stored token but keeps a copy for the service call. Without a token no request goes
  // out, and the settings are still saved.
  auto token = std::exchange(config->token, std::nullopt);
  if (token) {
    // The service forgets the token if it can; sign-out goes on whatever it answers.
    auto request = with_bearer(make_request("POST", config->server + "/auth/logout"), *token);
    (void)co_await state.http->send(std::move(request), no_body);
  }
  // The token is already cleared in memory at this point, even when the save fails.
  if (auto saved = save_config(*config, data_dir); !saved) co_return saved.failure();
  emit_host_state(events, host_state(state));
  co_return json(nullptr);
}

// Copies the server under a short lock and releases it, so the settings are not locked while the
// browser is open.
asio::awaitable<Result<json>> login(std::shared_ptr<AppState> state, Ports ports, LoginOptions options) {
  std::string server;
  {
    auto config = co_await state->config.lock();
    server = config->server;
  }

  // Binds to loopback port 0 so the OS picks a free port, which goes into the return address. Each
  // step runs only if the previous ones succeeded, so the first error is the one reported.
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
  // The start URL is checked as an http(s) URL before it reaches the opener; a failure names the
  // server as configured.
  if (!parse_url(start_url)) co_return fail("브라우저 열기 실패: not an http(s) URL: " + server);
  if (auto opened = ports.opener->open_url(start_url); !opened) co_return fail("브라우저 열기 실패: " + opened.error());

  asio::steady_timer deadline(executor, options.wait);
  // The `||` operator cancels whichever side loses. If the timer fires first, the accept loop is
  // cancelled and the variant holds index 1. The acceptor is closed in either case.
  auto outcome = co_await (wait_for_token(acceptor, nonce) || deadline.async_wait(use_tuple));
  acceptor.close(ec);
  if (outcome.index() == 1) co_return fail("로그인 시간 초과 (5분)");
  Result<std::string> token = std::get<0>(std::move(outcome));
  if (!token) co_return token.failure();

  // The token is verified before it is saved, so a rejected token leaves the stored settings
  // unchanged.
  auto account = co_await authorized_request(*state->http, server, "/api/me", *token);
  if (!account) co_return account.failure();

  {
    // The lock is taken again to store and save the token. A save failure returns before autostart
    // and before the relay client starts.
    auto config = co_await state->config.lock();
    config->token = *token;
    if (auto saved = save_config(*config, ports.data_dir); !saved) co_return saved.failure();
  }
  (void)ports.autostart->set_autostart(true);
  start_agent(*state, std::move(ports), state);
  co_return std::move(account).value();
}

}  // namespace tamsvelo
