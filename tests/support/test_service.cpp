/*
 * Runs the test service executable as a child process, with its config file and port file in a
 * private TempDir. The constructor blocks until the child writes its port file, then the admin
 * helpers drive it with blocking HTTP requests on 127.0.0.1. The destructor sends SIGTERM and
 * reaps the child.
 */
#include "support/test_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tamsvelo::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TestService::TestService(const nlohmann::json& config, bool tls) {
  const auto port_file = dir_.path() / "port";
  const auto config_file = dir_.path() / "config.json";
  // The config is written before spawning, so the child can read it at start.
  write_file(config_file, config.dump());
  std::vector<std::string> args = {TAMSVELO_TEST_SERVICE_EXE, "--port-file", port_file.string(), "--config",
                                   config_file.string()};
  if (tls) args.push_back("--tls");
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits this process's environment, including the private HOME and XDG folders set
  // up in test_main.
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the test service");

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // WNOHANG detects a child that exited without blocking. Setting pid_ to -1 keeps the
    // destructor from signalling a reaped process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test service ended at start");
    }
    std::string text = read_file(port_file);
    if (!text.empty()) {
      // The first line holds the plain port and the optional second line holds the TLS port. stoi
      // stops at the newline, so "8080\n8443" gives 8080 and 8443.
      port_ = static_cast<std::uint16_t>(std::stoi(text));
      if (auto second = text.find('\n'); tls && second != std::string::npos)
        tls_port_ = static_cast<std::uint16_t>(std::stoi(text.substr(second + 1)));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the child is killed and reaped before throwing.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("the test service did not start listening");
}

TestService::~TestService() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string TestService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json TestService::admin(const std::string& method, const std::string& target,
                                  const std::string& body) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  // Admin calls always use the plain port, even when TLS is on. The 30-second deadline covers
  // connect, write and read.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // Every admin call needs a 200 reply with a JSON body, including calls whose result is
  // discarded. Otherwise it throws, or parse throws.
  if (res.result_int() != 200) throw std::runtime_error("test service: " + res.body());
  return nlohmann::json::parse(res.body());
}

// Returns an empty string if the service has not written this file.
std::string TestService::certificate_pem() const { return read_file(dir_.path() / "port.pem"); }

nlohmann::json TestService::relay_state() const { return admin("GET", "/admin/relay", ""); }
void TestService::relay_clear_received() { admin("DELETE", "/admin/relay/received", ""); }
void TestService::relay_drop(const nlohmann::json& which) { admin("POST", "/admin/relay/drop", which.dump()); }
void TestService::relay_refuse(int ms) { admin("POST", "/admin/relay/refuse", nlohmann::json{{"ms", ms}}.dump()); }
void TestService::relay_inject(const nlohmann::json& which, const std::string& text) {
  // The text is added as a member of the selector object, and the two are sent together as one
  // body.
  nlohmann::json args = which;
  args["text"] = text;
  admin("POST", "/admin/relay/inject", args.dump());
}
void TestService::relay_register_errors(const nlohmann::json& errors) {
  admin("POST", "/admin/relay/register-errors", errors.dump());
}

void TestService::configure(const nlohmann::json& config) { admin("PUT", "/admin/config", config.dump()); }
nlohmann::json TestService::requests() const { return admin("GET", "/admin/requests", ""); }
void TestService::clear_requests() { admin("DELETE", "/admin/requests", ""); }

}  // namespace tamsvelo::testing
