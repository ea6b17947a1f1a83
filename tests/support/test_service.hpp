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
  explicit TestService(const nlohmann::json& config = nlohmann::json::object());
  ~TestService();  // stops the process and waits for it
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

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
};

}  // namespace tamsvelo::testing
