#pragma once
// One accepted TLS connection passed through to a plain loopback port byte for byte, so that a
// server speaking plain HTTP and WebSocket answers HTTPS and wss as well.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

namespace tamsvelo::testing {

namespace tls_pass_through_detail {
template <class From, class To>
boost::asio::awaitable<void> pipe(From& from, To& to) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      (void)w;
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}
}  // namespace tls_pass_through_detail

inline boost::asio::awaitable<void> pass_through_tls(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ssl::context& tls, std::uint16_t backend_port) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using tls_pass_through_detail::pipe;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::ssl::stream<asio::ip::tcp::socket> front(std::move(socket), tls);
  auto [hec] = co_await front.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  asio::ip::tcp::socket back(front.get_executor());
  auto [cec] = co_await back.async_connect({asio::ip::address_v4::loopback(), backend_port}, use_tuple);
  if (cec) co_return;
  // Either side ending ends both.
  co_await (pipe(front, back) || pipe(back, front));
  boost::system::error_code ignored;
  back.close(ignored);
  front.lowest_layer().close(ignored);
}

}  // namespace tamsvelo::testing
