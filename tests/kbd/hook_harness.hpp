#pragma once
// What the keyboard-hook tests share: a recorder for the supervisor's log lines and events, and a
// check that a run left no thread, descriptor or child process behind.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbd/supervisor.hpp"

namespace tamsvelo::testing {

class HookRecorder {
 public:
  struct Event {
    std::string label;
    std::string name;
    std::string payload;  // as sent, in its member order
  };

  HookSupervisorSinks sinks() {
    HookSupervisorSinks s;
    s.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
      changed_.notify_all();
    };
    s.emit_to = [this](std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(label), std::string(event), payload.dump()});
      changed_.notify_all();
    };
    return s;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `done` holds for the log and events recorded so far; false after `limit`.
  bool wait_for(std::function<bool(const std::vector<std::string>&, const std::vector<Event>&)> done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(log_, events_); });
  }
  bool wait_for_log(std::string_view prefix, std::size_t count = 1) {
    return wait_for([&](const auto& log, const auto&) {
      std::size_t n = 0;
      for (const auto& l : log) n += l.starts_with(prefix);
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<Event> events_;
};

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Child processes of this process that have not been collected, running or not, other than
// `expected` (a private X server, say).
inline std::vector<pid_t> stray_children(std::vector<pid_t> expected = {}) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid)
      if (std::find(expected.begin(), expected.end(), pid) == expected.end()) found.push_back(pid);
  }
  return found;
}

// Taken before a run and compared after it.
struct Resources {
  std::size_t descriptors = open_descriptors();
  int threads = thread_count();
};

}  // namespace tamsvelo::testing
