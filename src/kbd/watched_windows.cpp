/*
 * Keeps the watched-handle list behind one mutex: replace swaps it whole, then runs the change
 * callback outside the lock; snapshot copies it; try_contains answers only when the lock is free
 * at once.
 */
#include "kbd/watched_windows.hpp"

namespace tamsvelo {

void WatchedWindows::replace(std::vector<std::uint64_t> handles) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    handles_ = std::move(handles);
    // Copied under the lock but called after it is released, so the callback can call snapshot
    // without deadlocking on this mutex.
    changed = changed_;
  }
  if (changed) changed();
}

std::vector<std::uint64_t> WatchedWindows::snapshot() const {
  std::lock_guard lock(mutex_);
  return handles_;
}

std::optional<bool> WatchedWindows::try_contains(std::uint64_t handle) const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return std::nullopt;
  for (auto h : handles_)
    if (h == handle) return true;
  return false;
}

void WatchedWindows::on_change(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(f);
}

}  // namespace tamsvelo
