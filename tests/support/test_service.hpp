#pragma once
// Starts the loopback test service (tests/service) for one test and stops it again. Its accounts,
// devices and canned answers are set with configure(); requests() tells what reached it.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.hpp"

namespace tamsvelo::testing {

class TestService {
 public:
  // Starts the service on 127.0.0.1 at a free port and waits until it listens. Throws when it
  // cannot be started.
  // With `tls`, the relay also listens with TLS on tls_port() with a certificate for 127.0.0.1.
  explicit TestService(const nlohmann::json& config = nlohmann::json::object(), bool tls = false);
  ~TestService();  // stops the process and waits for it
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::uint16_t tls_port() const { return tls_port_; }
  std::string certificate_pem() const;  // the TLS listener's certificate

  // The relay: what every connection sent ({received: [{conn, id, t, text}], devices,
  // connections}); dropping connections (all, or {"id": …} / {"conn": n}); refusing new ones for
  // a while; a raw text sent to a connection; error answers to the next registers.
  nlohmann::json relay_state() const;
  void relay_clear_received();
  void relay_drop(const nlohmann::json& which = nlohmann::json::object());
  void relay_refuse(int ms);
  void relay_inject(const nlohmann::json& which, const std::string& text);
  void relay_register_errors(const nlohmann::json& errors);

  // Replaces the whole configuration (see tests/service/test_service.cpp for its shape).
  void configure(const nlohmann::json& config);
  // Every request except the admin ones, oldest first: {method, target, authorization}.
  nlohmann::json requests() const;
  void clear_requests();

 private:
  nlohmann::json admin(const std::string& method, const std::string& target, const std::string& body) const;

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace tamsvelo::testing
