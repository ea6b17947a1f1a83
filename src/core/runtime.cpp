#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace tamsvelo {
namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

void TaskHandle::abort() {
  if (!state_) return;
  // The signal is not thread-safe: emit it on the task's own strand.
  asio::post(state_->strand, [s = state_] {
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
  handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(executor()));
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, r = report(std::move(name))](const std::exception_ptr& e) {
                       state->done = true;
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
}

}  // namespace tamsvelo
