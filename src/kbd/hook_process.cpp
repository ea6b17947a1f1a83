#include "kbd/hook_process.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "core/utf8.hpp"
#include "kbd/hook_lines.hpp"
#include "kbd/watched_windows.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {

// A list line longer than this is dropped whole: a real one holds a handful of handles.
constexpr std::size_t max_list_line = 1024 * 1024;
constexpr auto failed_install_linger = std::chrono::milliseconds(200);

// Lines from the hook to the writer thread; pushing never waits.
class LineChannel {
 public:
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  std::string pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty(); });
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
};

// Every end of this process is at once and with exit code 0: the other threads may be inside a
// blocking read or write, and nothing here needs cleaning up that the system does not release.
[[noreturn]] void end_process() { std::_Exit(0); }

void forward_key_lines(LineChannel& channel) {
  while (true) {
    std::string line = channel.pop();
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      end_process();
  }
}

void read_capture_list(WatchedWindows& windows) {
  std::string line;
  bool too_long = false;
  while (true) {
    int c = std::getc(stdin);
    if (c == EOF) end_process();  // the supervisor let this process go, or went away itself
    if (c != '\n') {
      if (too_long) continue;
      if (line.size() >= max_list_line) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.push_back(static_cast<char>(c));
      }
      continue;
    }
    if (!too_long) {
      if (!valid_utf8(line)) end_process();
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      windows.replace(parse_handle_list(text));
    }
    too_long = false;
    line.clear();
  }
}

}  // namespace

void run_kbd_hook() {
#ifdef SIGPIPE
  // A closed output is noticed as a failed write, which ends the process quietly.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Both live until the process ends; its threads never return.
  auto* channel = new LineChannel;
  auto* windows = new WatchedWindows;

  std::thread(forward_key_lines, std::ref(*channel)).detach();
  std::unique_ptr<KeyboardHook> hook = make_keyboard_hook(*windows);
  std::thread(read_capture_list, std::ref(*windows)).detach();

  bool installed = hook->install();
  channel->push(hook_install_line(installed));
  if (!installed) {
    std::this_thread::sleep_for(failed_install_linger);
    end_process();
  }
  hook->run([channel](const KeyReport& key) { channel->push(key_line(key)); });
  end_process();
}

}  // namespace tamsvelo
