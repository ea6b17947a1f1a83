#pragma once
// What the keyboard-hook process needs of the platform: a hook that, while the window in front is
// one of the watched windows, takes every key away from the local system and reports it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kbd/hook_lines.hpp"

namespace tamsvelo {

// The native handles of the windows whose keys the hook takes; replaced whole by every list line.
class WatchedWindows {
 public:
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

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Takes its place in the system's keyboard path; false when it cannot.
  virtual bool install() = 0;
  // Runs until the hook can no longer work (after install succeeded). Keys taken from a watched
  // window go to `report`, on this thread; keys of every other window are left alone.
  virtual void run(const std::function<void(const KeyReport&)>& report) = 0;
};

// The platform's hook over `windows`; it reads them again whenever they change.
std::unique_ptr<KeyboardHook> make_keyboard_hook(WatchedWindows& windows);

}  // namespace tamsvelo
