#pragma once
// The single-instance pipe's server side. A later start of the program connects, hands over its
// arguments and working directory as one line and is answered "ok", after which it ends: the host
// has no window to bring forward, so the message itself is not used.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tamsvelo::windows {

class InstancePipe {
 public:
  enum class Taken {
    ours,         // this process serves the name now
    in_use,       // another process serves it already
    unavailable,  // the pipe could not be made; the program runs on without the check
  };
  struct Outcome {
    Taken taken = Taken::unavailable;
    std::unique_ptr<InstancePipe> pipe;  // set for `ours`
    std::string error;                   // set for `unavailable`
  };

  // Takes the pipe name (its first instance, open to the current user only, local clients only)
  // and starts answering on a thread of its own.
  static Outcome listen(const std::filesystem::path& name);

  // Stops answering: the thread ends (a client being served is cut off) and the name is free.
  ~InstancePipe();
  InstancePipe(const InstancePipe&) = delete;
  InstancePipe& operator=(const InstancePipe&) = delete;

 private:
  InstancePipe(void* pipe, void* stop);
  void serve();

  void* pipe_;
  void* stop_;  // manual-reset event
  std::thread thread_;
};

// How long a connected start may take to send its line, and to take the answer.
inline constexpr unsigned instance_message_wait_ms = 10000;
// Longer lines are not waited for to the end.
inline constexpr std::size_t instance_message_limit = 1 << 20;

}  // namespace tamsvelo::windows
