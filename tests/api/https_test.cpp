// The HTTP client over TLS: peers are verified against the trust store and the host name, and our
// suite and group preferences reach the handshake. The server is an in-process TLS listener with a
// certificate made for the test (subject alternative name IP:127.0.0.1 only).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <thread>

#include "api/account.hpp"
#include "api/http_client.hpp"
#include "core/tls.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_certificate.hpp"

namespace tamsvelo {
namespace {
using testing::Certificate;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the coroutine to completion through the test support helper and returns its value.
template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_awaitable(std::move(task));
}

// Answers every request on 127.0.0.1 with {"email":"tls@example.com"}; notes what was negotiated.
class TlsServer {
 public:
  // The acceptor binds an ephemeral loopback port in its member initializer, after io_ and
  // context_ because of declaration order. The constructor then loads the test certificate and key
  // and serves on a thread of its own.
  explicit TlsServer(const Certificate& c) : context_(ssl::context::tls_server) {
    SSL_CTX_use_certificate(context_.native_handle(), c.cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), c.key);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the acceptor on the io thread makes the pending accept fail, so serve() returns.
  // stop() ends run() even if a connection is still mid-exchange, and join waits for the thread to
  // finish.
  ~TlsServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // cipher_ and group_ are written on the server thread after each handshake, so both getters take
  // the mutex.
  std::string cipher() {
    std::lock_guard l(m_);
    return cipher_;
  }
  int group() {
    std::lock_guard l(m_);
    return group_;
  }

 private:
  // Serves one connection at a time. A failed handshake or an unreadable request moves straight on
  // to the next accept, so a client that refuses the certificate leaves the server up for the next
  // case.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context_);
      // The 30-second expiry bounds a handshake or read that stalls, so one bad client cannot hold
      // up the loop forever.
      beast::get_lowest_layer(stream).expires_after(30s);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) continue;  // the client refused us
      {
        std::lock_guard l(m_);
        cipher_ = SSL_get_cipher_name(stream.native_handle());
        group_ = SSL_get_negotiated_group(stream.native_handle());
      }
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [rec, rn] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      // 11 is HTTP/1.1 in Beast's version encoding.
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"email":"tls@example.com"})";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      // The result of the shutdown is ignored because the answer has already been written.
      co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::string cipher_;
  int group_ = 0;
};

class Https : public ::testing::Test {
 protected:
  // Returns a fresh client context with the test certificate added to its store, so a peer
  // presenting that certificate verifies.
  std::shared_ptr<ssl::context> trusting() {
    auto made = make_client_tls_context();
    EXPECT_TRUE(made);
    X509_STORE_add_cert(SSL_CTX_get_cert_store((*made)->native_handle()), cert.cert);
    return *made;
  }
  // Sends an authorized GET for /api/me with token "t" to the test server under the given host
  // name, which is the name the certificate is checked against.
  Result<json> get(std::shared_ptr<ssl::context> tls, const std::string& host) {
    HttpClient client(std::move(tls), 30s);
    return run(authorized_request(client, "https://" + host + ":" + std::to_string(server.port()), "/api/me", "t"));
  }

  Certificate cert;
  TlsServer server{cert};
};

// Besides the answer itself, the server must have negotiated TLS_AES_256_GCM_SHA384, which shows
// the client's suite preference reached the handshake.
TEST_F(Https, TrustedPeerAnswersWithOurPreferences) {
  auto r = get(trusting(), "127.0.0.1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["email"], "tls@example.com");
  EXPECT_EQ(server.cipher(), "TLS_AES_256_GCM_SHA384");
  // secp384r1 leads where the ML-KEM hybrid is missing; a hybrid-capable OpenSSL takes that one.
  if (configured_tls_groups(*trusting()) == tls_groups_classic) {
    EXPECT_EQ(server.group(), NID_secp384r1);
  }
}

// Both refusals, an unknown issuer and a name mismatch, come back as the same connection-failure
// text carrying the full request URL.
TEST_F(Https, UntrustedOrMisnamedPeerIsRefused) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::shared_ptr<ssl::context> tls;
    std::string host;
  };
  const Case cases[] = {
      {default_client_tls_context(), "127.0.0.1"},  // not in the system's trust store
      {trusting(), "localhost"},                    // trusted, but issued for 127.0.0.1 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = get(c.tls, c.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "서버 연결 실패: error sending request for url (https://" + c.host + ":" + port + "/api/me)");
  }
}

}  // namespace
}  // namespace tamsvelo
