#pragma once
// HTTPS in front of a plain loopback server (the test service): accepts TLS on 127.0.0.1 with a
// certificate made for the test and passes the bytes through to the backend port unchanged.
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace tamsvelo::testing {

class TlsFront {
 public:
  explicit TlsFront(std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // The program's client TLS settings, trusting this front's certificate besides the system's.
  std::shared_ptr<boost::asio::ssl::context> trusting_client_context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsvelo::testing
