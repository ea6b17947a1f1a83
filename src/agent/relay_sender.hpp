#pragma once
// The outgoing queue of one relay connection. Any thread may send through a RelaySender (a copy is
// a clone of the same sending end); the connection writes the texts in the order they were queued.
// Sending never waits; once the connection has ended it fails and the text is dropped.
#include <string>
#include <utility>

#include "core/async_queue.hpp"

namespace tamsvelo {

struct RelayOutbox {
  AsyncQueue<std::string> texts;
  // Told after every accepted text: the connection waits on it when it has nothing else to do.
  AsyncQueue<Notice> wake{1};
};

class RelaySender {
 public:
  explicit RelaySender(RelayOutbox outbox) : outbox_(std::move(outbox)) {}
  // False, with the text dropped, once the connection this sender belongs to has ended.
  bool send(std::string text) const {
    if (!outbox_.texts.try_push(std::move(text))) return false;
    (void)outbox_.wake.try_push(Notice{});  // a full slot already wakes the connection
    return true;
  }

 private:
  RelayOutbox outbox_;
};

}  // namespace tamsvelo
