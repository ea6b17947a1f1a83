// GCC 12 misreads asio's coroutine frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/stun_choice.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "stream/webrtc/async_queue.hpp"

namespace tamsvelo {
namespace {

struct Resolved {
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::optional<Resolved> resolve(const std::string& url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.starts_with("//")) rest.erase(0, 2);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  const std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  Resolved out;
  std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

// Sends one binding request and waits for a reply carrying its transaction id.
bool answers(const Resolved& server, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::random_device random;
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(random());
  bool ok = false;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server.address),
               server.length) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<std::uint8_t, 512> reply{};
      ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      // A success or error response (class bits set) to our transaction.
      if (n >= 20 && (reply[0] & 0x01) && std::memcmp(reply.data() + 4, request.data() + 4, 16) == 0) {
        ok = true;
        break;
      }
      if (n < 0) break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> choose_stun_server(const std::vector<std::string>& urls, std::chrono::milliseconds wait) {
  std::optional<std::string> first_resolved;
  for (const auto& url : urls) {
    auto server = resolve(url);
    if (!server) continue;
    if (!first_resolved) first_resolved = url;
    if (answers(*server, wait)) return url;
  }
  return first_resolved;
}

boost::asio::awaitable<std::vector<std::string>> usable_stun_servers(const std::vector<std::string>& urls) {
  if (urls.empty()) co_return std::vector<std::string>{};
  struct Choice {
    std::optional<std::string> url;
    std::chrono::steady_clock::time_point made;
  };
  static std::mutex mutex;
  static std::map<std::vector<std::string>, Choice> remembered;
  {
    std::lock_guard lock(mutex);
    auto it = remembered.find(urls);
    if (it != remembered.end() && std::chrono::steady_clock::now() - it->second.made < stun_choice_lifetime)
      co_return it->second.url ? std::vector<std::string>{*it->second.url} : std::vector<std::string>{};
  }
  // Name lookups may take seconds: not on the runtime's threads.
  AsyncQueue<std::optional<std::string>> done(1);
  std::thread([urls, done] { done.try_push(choose_stun_server(urls)); }).detach();
  auto chosen = co_await done.pop();
  std::optional<std::string> url = chosen ? *chosen : std::nullopt;
  {
    std::lock_guard lock(mutex);
    remembered[urls] = Choice{url, std::chrono::steady_clock::now()};
  }
  co_return url ? std::vector<std::string>{*url} : std::vector<std::string>{};
}

}  // namespace tamsvelo
