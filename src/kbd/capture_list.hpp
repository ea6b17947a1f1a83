#pragma once
// The windows that capture the keyboard, by web-view label and native window handle, and the pipe
// to the keyboard-hook process that runs now; every change of the list goes down that pipe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace tamsvelo {

class KbdCapture {
 public:
  using LogLine = std::function<void(std::string_view)>;
  // `log` receives the line of every set_kbd_capture call; without one nothing is logged.
  explicit KbdCapture(LogLine log = {});
  // The log, once the program knows where it goes.
  void set_log(LogLine log);

  // On with a handle puts the label into the list (replacing its handle); anything else takes it
  // out. Then sends the new list to the running hook, if any.
  void set_kbd_capture(std::string_view label, std::optional<std::uint64_t> native_window, bool on);

  // Every handle in the list, joined with ",".
  std::string capture_list_line() const;
  // The label of the first entry with this handle.
  std::optional<std::string> label_of(std::uint64_t native_window) const;

  // A new hook process: it receives the current list and from then on every change. The pipe of
  // an earlier hook is closed.
  void attach_hook(std::unique_ptr<HookInput> input);
  // Closes the pipe to the hook, which then sees its input end.
  void detach_hook();

 private:
  // Under hook_mutex_. Lines reach the hook whole: the rest of a line its pipe took only in part
  // goes out before anything else (with the next change), and a line that finds the pipe full, or
  // a rest still waiting, is not begun (the next change sends the whole list again). A half line
  // the hook has read so waits for its end instead of being glued to the next line.
  void send(const std::string& line);

  std::mutex log_mutex_;
  LogLine log_;
  // Lock order: hook_mutex_ before windows_mutex_ (attach_hook reads the list to send it).
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> windows_;
  std::mutex hook_mutex_;
  std::unique_ptr<HookInput> hook_input_;
  std::string unsent_rest_;  // of the last line begun on hook_input_
};

// The line set_kbd_capture logs.
std::string kbd_capture_log_line(std::string_view label, bool on, std::optional<std::uint64_t> native_window);

}  // namespace tamsvelo
