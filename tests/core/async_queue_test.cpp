// Queue lifetimes against the runtime's: shared state may keep a queue after the runtime is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "stream/webrtc/test_support.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

TEST(AsyncQueue, MayOutliveTheRuntimeItsConsumerWaitedOn) {
  auto queue = std::make_unique<AsyncQueue<std::shared_ptr<int>>>();
  std::atomic<int> got{0};
  std::atomic<bool> waiting{false};
  {
    Runtime runtime(2);
    runtime.spawn(
        [](AsyncQueue<std::shared_ptr<int>> q, std::atomic<int>& got,
           std::atomic<bool>& waiting) -> asio::awaitable<void> {
          auto first = co_await q.pop();
          if (first) got = **first;
          waiting = true;
          co_await q.pop();  // still waiting when the runtime goes
          got = -1;
        }(*queue, got, waiting),
        "consumer");
    ASSERT_TRUE(queue->try_push(std::make_shared<int>(7)));
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(20ms);  // let it arm its wait
  }
  EXPECT_EQ(got.load(), 7);
  // The waiter went with the runtime: pushing and closing touch nothing of it.
  EXPECT_TRUE(queue->try_push(std::make_shared<int>(8)));
  queue->close();
  EXPECT_FALSE(queue->try_push(std::make_shared<int>(9)));
  queue.reset();
  EXPECT_EQ(got.load(), 7);
}

TEST(AsyncQueue, AWaitEndedByItsTaskLeavesNothingBehind) {
  // A consumer that waited once and was aborted: the queue keeps no timer of it, so a later
  // consumer on a fresh runtime is woken normally.
  AsyncQueue<int> queue;
  {
    Runtime runtime(2);
    std::atomic<bool> started{false};
    auto handle = runtime.spawn_abortable(
        [](AsyncQueue<int> q, std::atomic<bool>& started) -> asio::awaitable<void> {
          started = true;
          co_await q.pop();
        }(queue, started),
        "aborted consumer");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(20ms);
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  }
  Runtime second(2);
  std::atomic<int> got{0};
  second.spawn(
      [](AsyncQueue<int> q, std::atomic<int>& got) -> asio::awaitable<void> {
        auto v = co_await q.pop();
        got = v ? *v : -1;
      }(queue, got),
      "second consumer");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(queue.try_push(5));
  ASSERT_TRUE(eventually([&] { return got.load() != 0; }));
  EXPECT_EQ(got.load(), 5);
}

}  // namespace
}  // namespace tamsvelo
