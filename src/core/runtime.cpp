#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

namespace tamsvelo {
namespace asio = boost::asio;

// A handle may outlive its runtime (it sits in shared state that lives on), but a strand must not
// outlive the runtime's services: the strand is dropped when the task ends or the runtime shuts
// down, and abort() then does nothing.
struct TaskHandle::State {
  std::mutex mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};

  void release_strand() {
    std::lock_guard lock(mutex);
    strand.reset();
  }
};

void TaskHandle::abort() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->strand) return;
  // The signal is not thread-safe: emit it on the task's own strand.
  asio::post(*state_->strand, [s = state_] {
    if (!s->done) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done; }

namespace {
unsigned pool_size(unsigned threads) {
  if (threads != 0) return threads;
  return std::max(2u, std::thread::hardware_concurrency());
}

auto report(std::string name) {
  return [name = std::move(name)](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task %s ended: %s\n", name.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "task %s ended by an unknown exception\n", name.c_str());
    }
  };
}
}  // namespace

Runtime::Runtime(unsigned threads) : pool_(pool_size(threads)) {}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(pool_.get_executor()), std::move(task), report(std::move(name)));
}

TaskHandle Runtime::spawn_abortable(asio::awaitable<void> task, std::string name) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  auto state = handle.state_;
  auto strand = asio::make_strand(executor());
  state->strand = strand;
  {
    std::lock_guard lock(handles_mutex_);
    std::erase_if(handles_, [](const auto& weak) { return weak.expired(); });
    handles_.push_back(state);
  }
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, r = report(std::move(name))](const std::exception_ptr& e) {
                       state->done = true;
                       state->release_strand();
                       // A task ended by abort() is not an error worth reporting.
                       try {
                         if (e) std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() == asio::error::operation_aborted) return;
                         r(e);
                       } catch (...) {
                         r(e);
                       }
                     }));
  return handle;
}

void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
  std::lock_guard lock(handles_mutex_);
  // Nothing runs any more: drop every strand reference a handle holds, the one inside the
  // cancellation handler included, while the strands' service still exists.
  for (auto& weak : handles_) {
    if (auto state = weak.lock()) {
      state->release_strand();
      state->signal.slot().clear();
    }
  }
  handles_.clear();
}

}  // namespace tamsvelo
