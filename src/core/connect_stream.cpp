/*
 * Opens a connection to a parsed URL's host and port within one deadline. The local resolve helper
 * turns the host into endpoints, then connect_stream connects over TCP under that same deadline.
 * For https it wraps the TCP stream in TLS, sends the name as SNI, checks the peer and handshakes.
 * Each failed step ends with a Result failure carrying the library's message text, and a returned
 * stream never keeps the deadline as its expiry.
 */
#include "core/connect_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

namespace tamsvelo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaited operations yield their error code instead of throwing, so each step can turn it into a
// failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string timed_out_text() { return beast::error_code(beast::error::timeout).message(); }

// An address literal needs no resolver; a name is resolved within the deadline (the resolver
// itself has no time limit).
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const ParsedUrl& url,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  const std::string port = std::to_string(url.port);
  boost::system::error_code aec;
  auto address = asio::ip::make_address(url.host, aec);
  // A literal becomes a one-entry result at once; nothing is resolved and the deadline is not
  // consulted.
  if (!aec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host, port);
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  // The race ends when either side completes and cancels the other; index 0 means the resolver
  // finished first, with or without an error.
  auto outcome = co_await (resolver.async_resolve(url.host, port, use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return fail(timed_out_text());
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return fail(ec.message());
  co_return results;
}

}  // namespace

asio::awaitable<Result<ConnectedStream>> connect_stream(const ParsedUrl& url, ssl::context* tls,
                                                        std::chrono::steady_clock::time_point deadline) {
  if (url.https && !tls) co_return fail("no TLS context");
  auto endpoints = co_await resolve(url, deadline);
  if (!endpoints) co_return endpoints.failure();

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  // This expiry also bounds the TLS handshake, whose reads and writes pass through this stream, so
  // one deadline covers connect and handshake alike.
  tcp_stream.expires_at(deadline);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(*endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return fail(cec.message());
  if (!url.https) {
    // Cleared so the caller's later reads and writes are not cut off by the connect deadline.
    tcp_stream.expires_never();
    co_return ConnectedStream(std::move(tcp_stream));
  }

  ConnectedStream::Tls stream(std::move(tcp_stream), *tls);
  // Names go out as SNI; address literals may not.
  boost::system::error_code literal;
  // A name such as a DNS host fails to parse, leaving `literal` set, so only names take the SNI
  // branch.
  asio::ip::make_address(url.host, literal);
  if (literal && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return fail("invalid server name: " + url.host);
  // Checks both the certificate chain against the context's trust store and that the certificate
  // matches url.host.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return fail(hec.message());
  stream.next_layer().expires_never();
  co_return ConnectedStream(std::move(stream));
}

}  // namespace tamsvelo
