/*
 * Keeps the label-to-handle map of the windows that capture the keyboard, and sends the whole
 * handle list to the attached hook after every change, never a delta. log_mutex_ guards the
 * callback, windows_mutex_ the map, and hook_mutex_ the pipe and its unsent rest. Until
 * attach_hook gives a pipe, send does nothing.
 */
#include "kbd/capture_list.hpp"

#include <vector>

#include "kbd/hook_lines.hpp"

namespace tamsvelo {

std::string kbd_capture_log_line(std::string_view label, bool on, std::optional<std::uint64_t> native_window) {
  std::string window = native_window ? "Some(" + std::to_string(*native_window) + ")" : "None";
  return "키보드 가로채기 " + std::string(label) + ": " + (on ? "true" : "false") + " (창 " + window + ")";
}

KbdCapture::KbdCapture(LogLine log) : log_(std::move(log)) {}

void KbdCapture::set_log(LogLine log) {
  std::lock_guard lock(log_mutex_);
  log_ = std::move(log);
}

void KbdCapture::set_kbd_capture(std::string_view label, std::optional<std::uint64_t> native_window, bool on) {
  LogLine log;
  {
    std::lock_guard lock(log_mutex_);
    // The callback is copied and then called outside log_mutex_, so it may take its time or call
    // set_log itself.
    log = log_;
  }
  if (log) log(kbd_capture_log_line(label, on, native_window));
  {
    std::lock_guard lock(windows_mutex_);
    if (on && native_window) {
      // The map is keyed with std::less<>, so find takes the string_view without building a
      // string.
      windows_.insert_or_assign(std::string(label), *native_window);
    } else if (auto it = windows_.find(label); it != windows_.end()) {
      windows_.erase(it);
    }
  }
  std::lock_guard lock(hook_mutex_);
  send(capture_list_line());
}

std::string KbdCapture::capture_list_line() const {
  std::vector<std::uint64_t> handles;
  {
    std::lock_guard lock(windows_mutex_);
    // The map is ordered by label, so handles go out in label order; a handle held by two labels
    // appears twice.
    for (const auto& [label, handle] : windows_) handles.push_back(handle);
  }
  return handle_list_line(handles);
}

std::optional<std::string> KbdCapture::label_of(std::uint64_t native_window) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, handle] : windows_)
    if (handle == native_window) return label;
  return std::nullopt;
}

void KbdCapture::send(const std::string& line) {
  if (!hook_input_) return;
  // A hook that has gone, or does not read, keeps its pipe: it is collected when its output ends.
  if (!unsent_rest_.empty()) {
    unsent_rest_.erase(0, hook_input_->write(unsent_rest_));
    if (!unsent_rest_.empty()) return;
  }
  const std::string text = line + "\n";
  // If nothing is written, the line is dropped. A partial write keeps the rest: 3 of the 8 bytes
  // of "100,200\n" leave ",200\n" to go first next time.
  if (const std::size_t written = hook_input_->write(text); written > 0) unsent_rest_ = text.substr(written);
}

void KbdCapture::attach_hook(std::unique_ptr<HookInput> input) {
  // The list goes out under the pipe's lock, so a change made meanwhile cannot miss the new hook.
  std::lock_guard lock(hook_mutex_);
  hook_input_ = std::move(input);
  // A rest belongs to the earlier pipe and must not begin the new hook's input.
  unsent_rest_.clear();
  send(capture_list_line());
}

void KbdCapture::detach_hook() {
  std::lock_guard lock(hook_mutex_);
  hook_input_.reset();
  unsent_rest_.clear();
}

}  // namespace tamsvelo
