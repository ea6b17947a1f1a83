#pragma once
// The one way the program opens a connection to a server (the HTTP client's requests, the relay's
// WebSocket): name resolution, TCP and, for https/wss, TLS with the host name sent (SNI) and the
// peer's certificate and name checked, all within one deadline. Plain and TLS connections come
// back as the same stream type, so everything above is written once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "core/url.hpp"

namespace tamsvelo {

// A connected stream, plain or TLS; reads and writes go to whichever it is.
class ConnectedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit ConnectedStream(Plain plain) : stream_(std::move(plain)) {}
  explicit ConnectedStream(Tls tls) : stream_(std::move(tls)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }
  bool tls() const { return stream_.index() == 1; }

  // The TCP stream underneath: its expiry bounds the operations on top, its socket takes options.
  Plain& next_layer() {
    if (auto* tls = std::get_if<Tls>(&stream_)) return tls->next_layer();
    return std::get<Plain>(stream_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  // A WebSocket over this stream ends the connection as the stream underneath does.
  friend void teardown(boost::beast::role_type role, ConnectedStream& stream, boost::system::error_code& ec) {
    std::visit(
        [&](auto& s) {
          using boost::beast::websocket::teardown;
          teardown(role, s, ec);
        },
        stream.stream_);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ConnectedStream& stream, Handler&& handler) {
    std::visit(
        [&](auto& s) {
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s, std::forward<Handler>(handler));
        },
        stream.stream_);
  }

 private:
  std::variant<Plain, Tls> stream_;
};

// Connects to `url`'s host and port, over TLS with `tls` when the URL is https, finishing by
// `deadline` (a later step times out with beast's timeout error). Fails with the networking
// library's text for the cause; an https URL without a TLS context fails too. The stream comes
// back without an expiry: a caller that wants its next steps bounded sets one on next_layer().
boost::asio::awaitable<Result<ConnectedStream>> connect_stream(const ParsedUrl& url, boost::asio::ssl::context* tls,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace tamsvelo
