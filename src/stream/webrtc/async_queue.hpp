#pragma once
// A thread-safe queue with one awaiting consumer. Producers may be any thread (GStreamer's
// streaming threads, capture threads) and never wait; the consumer awaits the next item on its own
// strand. A capacity of zero means unbounded; a full bounded queue refuses the item.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tamsvelo {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  // Adds an item; false when the queue is closed or full (the item is dropped).
  bool try_push(T item) const {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(item));
      wake = state_->timer;
    }
    poke(wake);
    return true;
  }

  // No further items are accepted; the consumer still gets the queued ones, then none.
  void close() const {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      wake = state_->timer;
    }
    poke(wake);
  }

  // Closes and discards what is queued.
  void close_and_clear() const {
    close();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // The next item; none once the queue is closed and empty. Must always be awaited from the same
  // strand (one consumer). Cancellation leaves queued items in place.
  boost::asio::awaitable<std::optional<T>> pop() const {
    auto state = state_;
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::optional<T> item;
      bool closed = false;
      std::shared_ptr<boost::asio::steady_timer> timer = take_or_arm(*state, executor, item, closed);
      if (item) co_return item;
      if (closed) co_return std::nullopt;
      // Producers wake us by cancelling the wait on our own executor.
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

 private:
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    std::size_t capacity;
    std::shared_ptr<boost::asio::steady_timer> timer;  // made on the consumer's executor
  };

  // Takes the front item, or reports closed, or arms the wake-up timer (made on the consumer's
  // executor at the first wait).
  template <class Executor>
  static std::shared_ptr<boost::asio::steady_timer> take_or_arm(State& state, const Executor& executor,
                                                                std::optional<T>& item, bool& closed) {
    std::lock_guard lock(state.mutex);
    if (!state.items.empty()) {
      item.emplace(std::move(state.items.front()));
      state.items.pop_front();
      return nullptr;
    }
    if (state.closed) {
      closed = true;
      return nullptr;
    }
    if (!state.timer) state.timer = std::make_shared<boost::asio::steady_timer>(executor);
    state.timer->expires_at(boost::asio::steady_timer::time_point::max());
    return state.timer;
  }

  static void poke(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    if (!timer) return;
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  std::shared_ptr<State> state_;
};

// A capacity-one channel of empty notifications. The sending end closes it when released.
struct Notice {};

class NoticeSender {
 public:
  explicit NoticeSender(AsyncQueue<Notice> queue) : queue_(std::move(queue)) {}
  ~NoticeSender() { queue_.close(); }
  NoticeSender(const NoticeSender&) = delete;
  NoticeSender& operator=(const NoticeSender&) = delete;
  // Never waits: a full slot or a closed channel drops the notice.
  bool try_send() const { return queue_.try_push(Notice{}); }

 private:
  AsyncQueue<Notice> queue_;
};

struct NoticeChannel {
  AsyncQueue<Notice> queue{1};
  std::shared_ptr<NoticeSender> sender = std::make_shared<NoticeSender>(queue);
};

}  // namespace tamsvelo
