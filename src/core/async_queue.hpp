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
      wake = state_->waiter.lock();
    }
    poke(std::move(wake));
    return true;
  }

  // No further items are accepted; the consumer still gets the queued ones, then none.
  void close() const {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      wake = state_->waiter.lock();
    }
    poke(std::move(wake));
  }

  // Closes and discards what is queued.
  void close_and_clear() const {
    close();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
  }

  // The front item without waiting; none when nothing is queued.
  std::optional<T> try_pop() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // The next item; none once the queue is closed and empty. Must always be awaited from the same
  // strand (one consumer). Cancellation leaves queued items in place.
  boost::asio::awaitable<std::optional<T>> pop() const {
    auto state = state_;
    // The wake-up timer belongs to this wait, not to the queue: a queue may outlive the runtime
    // whose services the timer uses (it sits in shared state, or a test declares it first), and
    // the runtime's shutdown destroys this frame, and the timer with it, while those services
    // still exist. The queue only remembers it weakly.
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    Unregister unregister{state.get(), timer.get()};
    for (;;) {
      std::optional<T> item;
      bool closed = false;
      take_or_arm(*state, timer, item, closed);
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
    std::weak_ptr<boost::asio::steady_timer> waiter;  // the consumer's timer while it waits
  };

  // Forgets the consumer's timer when its wait ends, however it ends.
  struct Unregister {
    State* state;
    const boost::asio::steady_timer* timer;
    Unregister(State* s, const boost::asio::steady_timer* t) : state(s), timer(t) {}
    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      if (state->waiter.lock().get() == timer) state->waiter.reset();
    }
  };

  // Takes the front item, or reports closed, or arms the consumer's timer and publishes it.
  static void take_or_arm(State& state, const std::shared_ptr<boost::asio::steady_timer>& timer,
                          std::optional<T>& item, bool& closed) {
    std::lock_guard lock(state.mutex);
    if (!state.items.empty()) {
      item.emplace(std::move(state.items.front()));
      state.items.pop_front();
      return;
    }
    if (state.closed) {
      closed = true;
      return;
    }
    timer->expires_at(boost::asio::steady_timer::time_point::max());
    state.waiter = timer;
  }

  static void poke(std::shared_ptr<boost::asio::steady_timer> timer) {
    if (!timer) return;
    auto executor = timer->get_executor();
    boost::asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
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

}  // namespace tamsvelo
