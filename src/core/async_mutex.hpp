#pragma once
// An asynchronous lock: waiters suspend instead of blocking a thread, are served first come first
// served, and a holder may keep the lock across co_awaits (an HTTP request, a file save).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tamsvelo {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Suspends until the lock is ours; resumes on the awaiting coroutine's executor.
  boost::asio::awaitable<Guard> lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    // A named local, not a lambda inside the co_await operand (GCC 12: see core/runtime.hpp):
    // this one holds the executor, so every lock dropped one reference to the strand too many.
    auto initiation = [this, executor](auto handler) mutable {
      std::unique_lock lk(mutex_);
      if (!locked_) {
        locked_ = true;
        lk.unlock();
        boost::asio::post(executor, std::move(handler));
        return;
      }
      waiters_.emplace_back(
          [executor, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            boost::asio::post(executor, std::move(*h));
          });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // For callers outside the runtime (start-up, tests): succeeds only when the lock is free.
  bool try_lock_guard(Guard& out) {
    std::lock_guard lk(mutex_);
    if (locked_) return false;
    locked_ = true;
    out = Guard(this);
    return true;
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lk(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes straight to the next waiter
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A value that is only reachable while its AsyncMutex is held.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace tamsvelo
