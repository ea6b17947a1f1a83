#pragma once
// The two command-line switches of the one executable, matched exactly anywhere on the line.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsvelo {

inline constexpr std::string_view kbd_hook_switch = "--kbd-hook";
inline constexpr std::string_view minimized_switch = "--minimized";

struct StartArgs {
  bool kbd_hook = false;   // run the keyboard-hook process and nothing else
  bool minimized = false;  // start with the main window hidden
};

// Every argument counts, the program path included; only exact, case-sensitive matches do.
StartArgs scan_start_args(std::span<const std::string> args);
std::vector<std::string> collect_args(int argc, char** argv);

// The message a second start hands to the running instance: its arguments and working directory
// (one JSON line).
std::string instance_message(const std::vector<std::string>& args, const std::string& cwd);

// A start-up that cannot go on: the text to standard error, and the process ends at once with
// exit code 101 (no destructors: nothing half-built is torn down).
[[noreturn]] void fatal_start_failure(const std::string& text);

}  // namespace tamsvelo
