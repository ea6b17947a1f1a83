#pragma once
// The keyboard-hook process's list of windows whose keys it takes: the native handles from the
// last list line, read by the platform's hook.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tamsvelo {

class WatchedWindows {
 public:
  // Replaced whole by every list line.
  void replace(std::vector<std::uint64_t> handles);
  std::vector<std::uint64_t> snapshot() const;
  // Whether `handle` is watched; none when the list is being replaced at this moment (for hooks
  // that must never wait).
  std::optional<bool> try_contains(std::uint64_t handle) const;
  // Called after every replace, on the thread that replaced the list.
  void on_change(std::function<void()> f);

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> handles_;
  std::function<void()> changed_;
};

}  // namespace tamsvelo
