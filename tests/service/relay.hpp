#pragma once
// The relay WebSocket (/ws) of the test service: devices authenticate with an account's token,
// register for a digit id, and exchange signals; tests steer it through /admin/relay/*.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace test_relay {

struct Relay;

// `config` is the service's whole configuration (accounts live under "accounts"); the relay reads
// it anew for every message, so a test may reshape it at any time.
std::shared_ptr<Relay> make_relay(const nlohmann::json& config);

// An answer to /admin/relay/* (none for other paths): {status, body}.
struct AdminAnswer {
  unsigned status;
  std::string body;
};
std::optional<AdminAnswer> relay_admin(Relay& relay, boost::beast::http::verb method, const std::string& path,
                                       const std::string& body);

// True while the relay refuses new connections (their upgrade is answered 503).
bool refusing(const Relay& relay);

// Serves one relay connection whose upgrade request has been read.
boost::asio::awaitable<void> serve_relay(std::shared_ptr<Relay> relay, boost::beast::tcp_stream stream,
                                         boost::beast::http::request<boost::beast::http::string_body> upgrade);

// The account's devices known to the relay as /api/devices records (id, name, os, online,
// last_seen, version).
nlohmann::json relay_devices(const Relay& relay, const std::string& email);

// A self-signed certificate for 127.0.0.1 (subject alternative name IP:127.0.0.1): a server
// context using it, and the certificate in PEM for clients to trust.
struct TestCertificate {
  std::shared_ptr<boost::asio::ssl::context> server;
  std::string pem;
};
TestCertificate make_test_certificate();

}  // namespace test_relay
