// The STUN server handed to webrtcbin: the first that resolves and answers, else the first that
// resolves.
#include "stream/webrtc/stun_choice.hpp"
#include "stream/webrtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "build_settings.hpp"

namespace tamsvelo {
namespace {

// A UDP socket on loopback that answers binding requests (or stays silent).
class StunResponder {
 public:
  explicit StunResponder(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::array<std::uint8_t, 512> buf{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      ++requests_;
      if (!answer_) continue;
      buf[0] = 0x01;  // binding success response, same transaction
      buf[1] = 0x01;
      ::sendto(fd_, buf.data(), 20, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(StunChoice, FirstThatResolvesAndAnswersElseFirstThatResolves) {
  StunResponder silent(false);
  StunResponder answering(true);
  const std::chrono::milliseconds wait{200};
  // An unusable URL, a silent server, an answering one: the answering one.
  EXPECT_EQ(choose_stun_server({"stun:", "stun:127.0.0.1", silent.url(), answering.url()}, wait), answering.url());
  EXPECT_GE(silent.requests(), 1);
  // Nobody answers: the first that resolved.
  EXPECT_EQ(choose_stun_server({"stun:", silent.url()}, wait), silent.url());
  // The answering one first: the others are not tried.
  const int before = silent.requests();
  EXPECT_EQ(choose_stun_server({answering.url(), silent.url()}, wait), answering.url());
  EXPECT_EQ(silent.requests(), before);
  EXPECT_EQ(choose_stun_server({"stun:", "turn:127.0.0.1:3478"}, wait), std::nullopt);
  EXPECT_EQ(choose_stun_server({}, wait), std::nullopt);
}

TEST(DefaultIceSettings, TheBuildsServersOnEveryInterface) {
  std::vector<std::string> named;
  for (auto url : build::stun_servers)
    if (!url.empty()) named.emplace_back(url);
  EXPECT_EQ(default_ice_settings().stun_servers, named);
  EXPECT_TRUE(default_ice_settings().local_addresses.empty());
}

}  // namespace
}  // namespace tamsvelo
