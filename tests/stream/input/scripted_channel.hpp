#pragma once
// A data channel that plays a script: events in order, with checks run between them, and a record
// of everything sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "stream/data_channel.hpp"

namespace tamsvelo::testing {

class ScriptedChannel : public DataChannel {
 public:
  using Step = std::variant<DataChannelEvent, std::function<void()>>;

  explicit ScriptedChannel(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  std::string label() const override { return "input"; }

  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override {
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto* check = std::get_if<std::function<void()>>(&step)) {
        (*check)();
        continue;
      }
      co_return std::get<DataChannelEvent>(std::move(step));
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> send_text(std::string_view text) override {
    sent.emplace_back(text);
    co_return;
  }

  std::size_t steps_left() const { return steps_.size(); }

  std::vector<std::string> sent;

 private:
  std::deque<Step> steps_;
};

inline DataChannelEvent text(std::string payload) { return DataChannelMessage{std::move(payload), false}; }

// Runs a task to its end on a private context; an exception escaping it fails the caller.
inline void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace tamsvelo::testing
