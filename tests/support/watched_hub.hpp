#pragma once
// A monitor hub as a capture test watches it: one subscriber whose frames and status lines the
// test reads.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/hub/hub.hpp"

namespace tamsvelo::testing {

// A hub with one subscriber (number 1) whose frames come out of `channel` and whose status lines
// are kept in `lines` (under `mutex` while a worker may still publish).
struct WatchedHub {
  WatchedHub() {
    auto status = std::make_shared<const std::function<void(std::string)>>([this](std::string s) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(s));
    });
    hub->subscribers.with(
        [&](std::vector<Subscriber>& list) { list.push_back(Subscriber{channel.first, status, 1}); });
  }
  WatchedHub(const WatchedHub&) = delete;
  WatchedHub& operator=(const WatchedHub&) = delete;

  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::pair<FrameSender, FrameReceiver> channel = make_frame_channel();
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace tamsvelo::testing
