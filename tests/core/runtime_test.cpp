#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "core/runtime.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_long(std::promise<void>* started, std::promise<bool>* aborted) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  started->set_value();
  try {
    co_await timer.async_wait(asio::use_awaitable);
    aborted->set_value(false);
  } catch (const boost::system::system_error& e) {
    aborted->set_value(e.code() == asio::error::operation_aborted);
    throw;
  }
}

TEST(Runtime, AbortEndsAWaitingTask) {
  Runtime runtime(2);
  std::promise<void> started;
  std::promise<bool> aborted;
  TaskHandle handle = runtime.spawn_abortable(wait_long(&started, &aborted), "waiter");
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(handle.finished());
  handle.abort();
  auto result = aborted.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  for (int i = 0; i < 3000 && !handle.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handle.finished());
  handle.abort();  // after the end: nothing happens
}

TEST(Runtime, HandlesMayOutliveTheirRuntime) {
  // Shared state keeps task handles for the life of the process; the runtime may go first.
  std::vector<TaskHandle> kept;
  std::promise<void> started;
  std::promise<bool> aborted;
  {
    Runtime runtime(2);
    kept.push_back(runtime.spawn_abortable(wait_long(&started, &aborted), "pending"));
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    kept.push_back(runtime.spawn_abortable([]() -> asio::awaitable<void> { co_return; }(), "done"));
  }
  for (auto& h : kept) h.abort();  // inert: must neither crash nor hang
  kept.clear();                    // releasing them touches nothing of the gone runtime
  SUCCEED();
}

}  // namespace
}  // namespace tamsvelo
