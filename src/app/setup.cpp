/*
 * Runs the shell's start-up and window hooks. on_setup loads config from the host's data folder
 * and builds the shared AppState around the HTTP client that the injected StartTasks supplies,
 * then registers it with the host. It starts the relay only when a token is stored and runs the
 * keyboard-hook supervisor on a detached thread. The window hooks keep `main` open on close and
 * drop destroyed windows from the capture list.
 */
#include "app/setup.hpp"

#include <system_error>
#include <thread>

#include "agent/agent.hpp"
#include "api/http_client.hpp"
#include "app/app_state.hpp"
#include "app/kbd_hook.hpp"
#include "app/start_args.hpp"
#include "config/config.hpp"
#include "kbd/capture_list.hpp"
#include "platform/platform.hpp"
#include "update/update_trial.hpp"

namespace tamsvelo {

StartTasks program_start_tasks() {
  StartTasks tasks;
  tasks.http_client = make_shared_http_client;
  tasks.relay = [](std::shared_ptr<AppState> state, Ports ports) { start_agent(*state, std::move(ports), state); };
  tasks.kbd_supervisor = supervise_program_kbd_hook;
  return tasks;
}

void on_setup(SetupHost& host, std::span<const std::string> args, const StartTasks& tasks) {
  Ports ports = host.ports();
  Config config = load_config(ports.data_dir);
  const bool signed_in = config.token.has_value();  // an empty token counts too

  std::shared_ptr<HttpClient> http;
  try {
    // A throwing client factory becomes FatalError("http client"), which ends start-up before any
    // state is built or registered.
    http = tasks.http_client();
  } catch (const std::exception&) {
    throw FatalError("http client");
  }
  auto state = std::make_shared<AppState>(std::move(http), std::move(config));
  state->runtime = &host.runtime();
  host.manage_state(state);

  if (signed_in) tasks.relay(state, ports);

  try {
    // The thread holds copies of ports and the body; it is detached, so setup never waits for it.
    std::thread([ports, body = tasks.kbd_supervisor] { body(ports); }).detach();
  } catch (const std::system_error&) {
    throw FatalError("failed to spawn thread");
  }

  if (scan_start_args(args).minimized) host.hide_window("main");

  // A start that came this far is a working program: the installation that started it, if any,
  // keeps it (its previous program is let go).
  if (auto exe = platform::self_exe()) (void)report_in(*exe);
}

bool on_close_requested(std::string_view label) { return label == "main"; }

void on_window_destroyed(KbdCapture& capture, std::string_view label) {
  capture.set_kbd_capture(label, std::nullopt, false);
}

}  // namespace tamsvelo
