#pragma once
// Runs the keyboard-hook process for the life of the program: at most five launches one second
// apart, none after a start that fails. Turns each key it reports into a `remote-key` event for
// the one window the key was typed in, and its "#" lines into log lines.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamsvelo {

class KbdCapture;

inline constexpr std::string_view remote_key_event = "remote-key";

// {"sc":scan,"ext":extended,"up":released}, in this member order.
nlohmann::ordered_json remote_key_payload(std::uint32_t scan, bool extended, bool up);

struct HookSupervisorSinks {
  std::function<void(std::string_view line)> log;
  // Sends an event to the web views with this label.
  std::function<void(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload)> emit_to;
};

struct HookLaunch {
  std::filesystem::path program;
  std::vector<std::string> args{"--kbd-hook"};
  int max_launches = 5;
  std::chrono::milliseconds pause{1000};  // after each process has been collected
  // Longer output lines are dropped: the hook's own lines are a few dozen bytes.
  std::size_t max_line = 64 * 1024;
};

// Returns when it gives up (after the last launch or a failed start), or soon after `stop` is
// requested, with the hook process it started ended and collected.
void supervise_kbd_hook(KbdCapture& capture, const HookLaunch& launch, const HookSupervisorSinks& sinks,
                        std::stop_token stop = {});

// The same for the program's own executable; returns at once when that cannot be found.
void supervise_kbd_hook(KbdCapture& capture, const HookSupervisorSinks& sinks, std::stop_token stop = {});

}  // namespace tamsvelo
