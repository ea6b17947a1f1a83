#pragma once
// The program's one multi-threaded asynchronous runtime. Commands, the relay client and sessions run
// on it as coroutines; blocking work (capture, encoding, pipes) stays on OS threads of its own.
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
