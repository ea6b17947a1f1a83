// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/stun_choice.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/async_queue.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using asio::ip::udp;

std::optional<udp::endpoint> resolve(const std::string& url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.starts_with("//")) rest.erase(0, 2);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  const std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  auto found = resolver.resolve(udp::v4(), host, port, ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
}

// Sends one binding request and waits for a reply carrying its transaction id. (Child processes
// close every inherited descriptor, so the short-lived socket needs no close-on-exec of its own.)
bool answers(const udp::endpoint& server, std::chrono::milliseconds wait) {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return false;
  // Only these first eight bytes are fixed; the twelve after them are filled with random bytes
  // below, and a reply must repeat bytes 4..19.
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::random_device random;
  // random_device yields an unsigned int; the cast keeps only its low byte.
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(random());
  // A short send or any send error counts as no answer.
  if (socket.send_to(asio::buffer(request), server, 0, ec) != request.size() || ec) return false;
  bool ok = false;
  std::array<std::uint8_t, 512> reply{};
  // After any datagram that is not the reply, the handler re-arms itself through `receive`, so
  // stray packets do not end the wait. The references it captures are locals that stay alive until
  // run_for returns.
  std::function<void()> receive = [&] {
    socket.async_receive(asio::buffer(reply), [&](const boost::system::error_code& error, std::size_t n) {
      // A receive error ends the wait without success, because no further receive is posted.
      if (error) return;
      // A success or error response (class bits set) to our transaction.
      if (n >= 20 && (reply[0] & 0x01) && std::memcmp(reply.data() + 4, request.data() + 4, 16) == 0) {
        ok = true;
        return;
      }
      receive();
    });
  };
  receive();
  // Returns when `wait` has elapsed or when no work is left, which happens as soon as a matching
  // reply or an error stops the re-arming.
  io.run_for(wait);
  return ok;
}

}  // namespace

// Tries the URLs in order. For [a, b, c], where a does not resolve, b resolves but stays silent
// and c answers, the result is c. If c were silent too, the result would be b. Each silent server
// costs up to `wait`.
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
  // An empty list returns at once, without touching the cache or starting a thread.
  if (urls.empty()) co_return std::vector<std::string>{};
  struct Choice {
    std::optional<std::string> url;
    std::chrono::steady_clock::time_point made;
  };
  // Function-level statics: the mutex guards `remembered` for every caller on every thread, keyed
  // by the whole URL list.
  static std::mutex mutex;
  static std::map<std::vector<std::string>, Choice> remembered;
  {
    std::lock_guard lock(mutex);
    auto it = remembered.find(urls);
    // A remembered choice younger than stun_choice_lifetime is reused, and a remembered "none"
    // yields an empty list.
    if (it != remembered.end() && std::chrono::steady_clock::now() - it->second.made < stun_choice_lifetime)
      co_return it->second.url ? std::vector<std::string>{*it->second.url} : std::vector<std::string>{};
  }
  // Name lookups may take seconds: not on the runtime's threads.
  AsyncQueue<std::optional<std::string>> done(1);
  // The probe runs on a detached thread and hands its result back through the one-slot queue this
  // coroutine awaits. Two callers with the same list both probe; nothing merges them.
  std::thread([urls, done] { done.try_push(choose_stun_server(urls)); }).detach();
  auto chosen = co_await done.pop();
  // An empty pop result is treated the same as no server chosen.
  std::optional<std::string> url = chosen ? *chosen : std::nullopt;
  {
    std::lock_guard lock(mutex);
    // The choice, "none" included, is stored with its time and replaces any older entry for the
    // same list.
    remembered[urls] = Choice{url, std::chrono::steady_clock::now()};
  }
  co_return url ? std::vector<std::string>{*url} : std::vector<std::string>{};
}

}  // namespace tamsvelo
