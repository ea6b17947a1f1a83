#include "kbd/supervisor.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <variant>

#include "core/utf8.hpp"
#include "kbd/capture_list.hpp"
#include "kbd/hook_lines.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {

constexpr std::size_t read_buffer_size = 8 * 1024;

// Cuts the hook's output into lines. A line longer than the limit is dropped whole; bytes after
// the last line end never count as a line (the hook ended in the middle of writing it).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Calls on_line with every complete line, without its end, until it returns false.
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      std::size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      if (!too_long_) {
        if (partial_.size() + piece.size() > max_line_) {
          too_long_ = true;
          partial_.clear();
          partial_.shrink_to_fit();
        } else {
          partial_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return true;
      bytes.remove_prefix(nl + 1);
      bool skip = too_long_;
      too_long_ = false;
      if (!skip) {
        std::string_view line = partial_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!on_line(line)) return false;
      }
      partial_.clear();
    }
    return true;
  }

 private:
  std::size_t max_line_;
  std::string partial_;
  bool too_long_ = false;
};

// False when reading must stop (a line that is not UTF-8 text).
bool handle_line(std::string_view line, const KbdCapture& capture, const HookSupervisorSinks& sinks) {
  if (!valid_utf8(line)) return false;
  HookLine what = read_hook_line(line);
  if (auto* log = std::get_if<HookLogLine>(&what)) {
    if (sinks.log) sinks.log(log->text);
  } else if (auto* key = std::get_if<KeyReport>(&what)) {
    // Capture may have been switched off since the key was typed: then the key goes nowhere.
    if (auto label = capture.label_of(key->window); label && sinks.emit_to)
      sinks.emit_to(*label, remote_key_event, remote_key_payload(key->scan, key->extended, key->up));
  }
  return true;
}

void pause_unless_stopped(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

nlohmann::ordered_json remote_key_payload(std::uint32_t scan, bool extended, bool up) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["sc"] = scan;
  payload["ext"] = extended;
  payload["up"] = up;
  return payload;
}

void supervise_kbd_hook(KbdCapture& capture, const HookLaunch& launch, const HookSupervisorSinks& sinks,
                        std::stop_token stop) {
  auto log = [&](const std::string& line) {
    if (sinks.log) sinks.log(line);
  };
  int launches = 0;
  while (!stop.stop_requested()) {
    auto started = start_hook_child(launch.program, launch.args);
    if (!started) {
      // A program that cannot be started now will not start a second later either.
      log("키보드 도우미 실행 실패: " + started.error());
      return;
    }
    std::unique_ptr<HookChild> child = std::move(*started);
    log("키보드 도우미 실행 (pid " + std::to_string(child->pid()) + ")");
    capture.attach_hook(child->take_input());
    ++launches;

    {
      std::stop_callback end_on_stop(stop, [&] { child->terminate(); });
      LineSplitter lines(launch.max_line);
      std::array<char, read_buffer_size> buffer;
      while (std::size_t n = child->read_output(buffer)) {
        bool go_on = lines.feed(std::string_view(buffer.data(), n),
                                [&](std::string_view line) { return handle_line(line, capture, sinks); });
        if (!go_on) break;
      }
    }

    child->close_output();
    capture.detach_hook();  // a hook still running sees its input end
    child->terminate();
    child->wait();
    log("키보드 도우미 종료 (" + std::to_string(launches) + "회째)");
    if (!stop.stop_requested()) pause_unless_stopped(launch.pause, stop);
    child.reset();
    if (launches >= launch.max_launches) return;
  }
}

void supervise_kbd_hook(KbdCapture& capture, const HookSupervisorSinks& sinks, std::stop_token stop) {
  auto program = platform::self_exe();
  if (!program) return;
  HookLaunch launch;
  launch.program = *program;
  supervise_kbd_hook(capture, launch, sinks, stop);
}

}  // namespace tamsvelo
