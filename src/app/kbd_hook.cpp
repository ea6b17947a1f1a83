/*
 * Wires the program's single capture list to the hook supervisor, sending its log lines to the
 * data folder and key events to windows through the events port.
 */
#include "app/kbd_hook.hpp"

#include "app/start_args.hpp"
#include "kbd/capture_list.hpp"
#include "kbd/hook_process.hpp"
#include "kbd/supervisor.hpp"
#include "log/log.hpp"

namespace tamsvelo {

KbdCapture& program_kbd_capture() {
  // Its log lines wait for the setup hook, which hands the supervisor the data folder.
  static auto* capture = new KbdCapture;
  return *capture;
}

void supervise_program_kbd_hook(Ports ports) {
  auto log = [dir = ports.data_dir](std::string_view line) { append_log_line(dir, line); };
  program_kbd_capture().set_log(log);
  HookSupervisorSinks sinks;
  sinks.log = log;
  sinks.emit_to = [events = ports.events](std::string_view label, std::string_view event,
                                          const nlohmann::ordered_json& payload) {
    // Without an events port the event is dropped.
    if (events) events->emit_to(label, event, payload);
  };
  supervise_kbd_hook(program_kbd_capture(), sinks);
}

void run_kbd_hook_if_asked(const std::vector<std::string>& args) {
  if (scan_start_args(args).kbd_hook) run_kbd_hook();
}

}  // namespace tamsvelo
