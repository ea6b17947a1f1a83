// Connecting within a deadline: a server that takes the connection and then says nothing, or one
// whose queue is full so that the connection is never completed, ends the attempt at the deadline
// instead of when the system gives up (minutes for TCP, never for a silent TLS peer).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/connect_stream.hpp"
#include "core/tls.hpp"
#include "support/run_awaitable.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ConnectStream, APeerThatNeverAnswersEndsAtTheDeadline) {
  struct Case {
    const char* what;
    const char* scheme;
    const char* host;
    bool full_queue;  // the listener's queue is taken, so the connection itself gets no answer
  };
  const Case cases[] = {
      {"a name, the TLS handshake unanswered", "https", "localhost", false},
      {"the TCP connection never completed", "http", "127.0.0.1", true},
      {"the TCP connection never completed, TLS", "https", "127.0.0.1", true},
  };
  auto tls = make_client_tls_context();
  ASSERT_TRUE(tls);
  const std::string timed_out = boost::beast::error_code(boost::beast::error::timeout).message();
  for (const auto& c : cases) {
    asio::io_context io;  // never run: the system alone answers (or not) for the listener
    tcp::acceptor listener(io);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener.listen(c.full_queue ? 0 : 16);
    std::optional<tcp::socket> queued;
    if (c.full_queue) {
      queued.emplace(io);
      queued->connect(listener.local_endpoint());
    }
    auto url = parse_url(std::string(c.scheme) + "://" + c.host + ":" + std::to_string(listener.local_endpoint().port()));
    ASSERT_TRUE(url) << c.what;

    const auto start = std::chrono::steady_clock::now();
    auto connected = testing::run_awaitable(connect_stream(*url, tls->get(), start + 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connected) << c.what;
    EXPECT_EQ(connected.error(), timed_out) << c.what;
    EXPECT_LT(took, 10s) << c.what;  // the deadline ended it, not the system's own limit
  }
}

TEST(ConnectStream, TlsNeedsAContext) {
  auto url = parse_url("https://127.0.0.1:1/");
  ASSERT_TRUE(url);
  auto connected = testing::run_awaitable(connect_stream(*url, nullptr, std::chrono::steady_clock::now() + 1s));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "no TLS context");
}

}  // namespace
}  // namespace tamsvelo
