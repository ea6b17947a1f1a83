#pragma once
// The program's one multi-threaded asynchronous runtime. Commands, the relay client and sessions run
// on it as coroutines; blocking work (capture, encoding, pipes) stays on OS threads of its own.
//
// Writing coroutines for GCC 12 (the Windows build's compiler), which gets three things wrong;
// the places that follow a rule point here:
// - A value is awaited into a named local in a statement of its own, and only then branched on.
//   GCC destroys twice what is awaited in the arms of a conditional (a freed answer text was once
//   sent that way), the temporaries of an if-initialiser that awaits, and a temporary built inside
//   a co_await operand (a lambda, an aggregate).
// - A coroutine its callers await takes its arguments by reference (they await at once, so the
//   values outlive the call): GCC destroys by-value arguments of an awaited call twice.
// - GCC takes asio's coroutine frame allocation for a mismatched new and delete; sources with such
//   frames turn -Wmismatched-new-delete off at their top.
// tests/core builds the asynchronous core and its tests with GCC under AddressSanitizer, so the
// first two fail there whichever compiler builds the rest.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamsvelo {

// Handle of a spawned task that can be aborted from any thread. Aborting delivers a terminal
// cancellation at the task's next suspension point.
class TaskHandle {
 public:
  void abort();
  bool finished() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per processor, at least two
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();

  // Starts a detached task. An exception escaping it ends that task only; it is reported on
  // standard error with `name`.
  void spawn(boost::asio::awaitable<void> task, std::string name = {});
  // Same, with a handle that can abort it.
  TaskHandle spawn_abortable(boost::asio::awaitable<void> task, std::string name = {});

  // Stops accepting work and joins the threads. Handles of tasks that never finished become inert.
  void shutdown();

 private:
  boost::asio::thread_pool pool_;
  std::mutex handles_mutex_;
  std::vector<std::weak_ptr<TaskHandle::State>> handles_;
};

}  // namespace tamsvelo
