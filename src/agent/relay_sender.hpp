#pragma once
// The outgoing queue of one relay connection. Any thread may send through a RelaySender (a copy is
// a clone of the same sending end); the connection writes the texts in the order they were queued.
// Sending never waits; once the connection has ended it fails and the text is dropped.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamsvelo {

class RelayOutbox {
 public:
  // `wake` is called (outside the lock) after every accepted text; it must not block.
  explicit RelayOutbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool push(std::string text) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(text));
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  std::optional<std::string> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    return text;
  }

  // Refuses every later text and drops the queued ones and the wake-up.
  void close() {
    std::deque<std::string> dropped;
    std::function<void()> wake;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    wake.swap(wake_);
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class RelaySender {
 public:
  explicit RelaySender(std::shared_ptr<RelayOutbox> outbox) : outbox_(std::move(outbox)) {}
  // False, with the text dropped, once the connection this sender belongs to has ended.
  bool send(std::string text) const { return outbox_->push(std::move(text)); }

 private:
  std::shared_ptr<RelayOutbox> outbox_;
};

}  // namespace tamsvelo
