/*
 * Tests AsyncMutex and AsyncLocked under Asio coroutines: holders stay exclusive across
 * suspensions on a thread pool, locking from tasks on the program's Runtime leaves every guard
 * released, and try_lock_guard succeeds only on a free mutex. The coroutines are detached and
 * report nothing back, so the tests count overlaps and completions with atomics and wait on a
 * promise or a deadline.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncMutex, HoldersAreExclusiveAcrossWaits) {
  asio::thread_pool pool(4);
  AsyncLocked<std::vector<int>> locked;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int tasks = 40;
  std::promise<void> all_done;
  std::atomic<int> remaining{tasks};
  for (int i = 0; i < tasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // The guard holds the lock until the coroutine ends; inside counts current holders, and
          // any nonzero count on entry is an overlap.
          auto guard = co_await locked.lock();
          if (inside.fetch_add(1) != 0) ++overlaps;
          // Hold the lock across a real suspension.
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          guard->push_back(i);
          inside.fetch_sub(1);
          // The task that takes remaining from 1 to 0 is the last one and fulfils the promise.
          if (remaining.fetch_sub(1) == 1) all_done.set_value();
        },
        asio::detached);
  }
  // The 60-second bound turns a deadlock into a failure instead of a hang.
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  std::promise<size_t> size;
  asio::thread_pool check(1);
  // Locking once more on a separate pool reads the vector; 40 entries means every task appended
  // under the lock.
  asio::co_spawn(
      check, [&]() -> asio::awaitable<void> { size.set_value((co_await locked.lock())->size()); },
      asio::detached);
  EXPECT_EQ(size.get_future().get(), static_cast<size_t>(tasks));
  check.join();
}

TEST(AsyncMutex, LockingOnTheRuntimesStrandsKeepsEveryStrandAlive) {
  // Every command takes a lock on a task strand of the runtime. A lock that dropped one reference
  // to that strand too many freed it under the running task (seen with GCC's coroutines).
  AsyncMutex mutex;
  std::atomic<int> locked{0};
  {
    // The Runtime is destroyed when this block ends, after all rounds have finished or the minute
    // has run out.
    Runtime runtime(2);
    for (int task = 0; task < 8; ++task)
      runtime.spawn(
          [](AsyncMutex& m, std::atomic<int>& count) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
              auto guard = co_await m.lock();
              asio::steady_timer t(co_await asio::this_coro::executor, 100us);
              co_await t.async_wait(asio::use_awaitable);  // resumes through the strand
              ++count;
            }
          }(mutex, locked),
          "locker");
    auto end = std::chrono::steady_clock::now() + 60s;
    while (locked < 8 * 50 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  // 8 tasks of 50 rounds each make 400 locks.
  EXPECT_EQ(locked.load(), 8 * 50);
  AsyncMutex::Guard after;
  // Succeeding here shows no guard still held the mutex after the runtime was gone.
  EXPECT_TRUE(mutex.try_lock_guard(after)) << "every guard released its lock";
}

TEST(AsyncMutex, TryLockOnlyWhenFree) {
  AsyncMutex m;
  AsyncMutex::Guard first;
  ASSERT_TRUE(m.try_lock_guard(first));
  AsyncMutex::Guard second;
  EXPECT_FALSE(m.try_lock_guard(second));
  // release frees the lock while first is still in scope, so the next try succeeds.
  first.release();
  EXPECT_TRUE(m.try_lock_guard(second));
}

}  // namespace
}  // namespace tamsvelo
