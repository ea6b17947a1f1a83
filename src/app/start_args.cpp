/*
 * Handles the raw command line: exact matching of the two switches, conversion of argv into
 * strings, the one-line message for a running instance, and the immediate exit on fatal start-up
 * failure.
 */
#include "app/start_args.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tamsvelo {

StartArgs scan_start_args(std::span<const std::string> args) {
  StartArgs out;
  for (const auto& a : args) {
    if (a == kbd_hook_switch) out.kbd_hook = true;
    if (a == minimized_switch) out.minimized = true;
  }
  return out;
}

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> out;
  // A null argv entry becomes an empty string, so the count still equals argc.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

std::string instance_message(const std::vector<std::string>& args, const std::string& cwd) {
  // The replace handler substitutes invalid UTF-8 instead of throwing during dump.
  return nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace) +
         "\n";
}

void fatal_start_failure(const std::string& text) {
  std::fprintf(stderr, "tamsvelo: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tamsvelo
