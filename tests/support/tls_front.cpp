/*
 * Serves TLS on a free loopback port from a background thread and hands each accepted connection
 * to pass_through_tls, which handshakes with the test certificate and copies bytes to and from the
 * backend port. Impl owns the io_context, the server context, the acceptor and the thread:
 * constructing it starts accepting, and destroying it stops the context and joins the thread.
 * trusting_client_context gives clients a context that verifies that same certificate.
 */
#include "support/tls_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "core/tls.hpp"
#include "support/test_certificate.hpp"
#include "support/tls_pass_through.hpp"

namespace tamsvelo::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct TlsFront::Impl {
  explicit Impl(std::uint16_t backend) : backend_port(backend), server(ssl::context::tls_server) {
    SSL_CTX_use_certificate(server.native_handle(), certificate.cert);
    SSL_CTX_use_PrivateKey(server.native_handle(), certificate.key);
    // The acceptor was bound to port 0 in its member initializer, so this reads the port the
    // system chose.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // Joining here, in the body, keeps the thread from touching members that are destroyed
    // afterwards.
    io.stop();
    thread.join();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, pass_through_tls(std::move(socket), server, backend_port), asio::detached);
    }
  }

  std::uint16_t backend_port;
  Certificate certificate;
  asio::io_context io;
  ssl::context server;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port = 0;
  std::thread thread;
};

TlsFront::TlsFront(std::uint16_t backend_port) : impl_(std::make_unique<Impl>(backend_port)) {}
TlsFront::~TlsFront() = default;

std::uint16_t TlsFront::port() const { return impl_->port; }
std::string TlsFront::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::shared_ptr<ssl::context> TlsFront::trusting_client_context() const {
  auto made = make_client_tls_context();
  if (!made) throw std::runtime_error("client TLS context: " + made.error());
  X509_STORE_add_cert(SSL_CTX_get_cert_store((*made)->native_handle()), impl_->certificate.cert);
  return *made;
}

}  // namespace tamsvelo::testing
