#include "app/setup.hpp"

#include <system_error>
#include <thread>

#include "agent/app_state.hpp"
#include "app/start_args.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "update/update_trial.hpp"

namespace tamsvelo {

void on_setup(SetupHost& host, const Services& services, std::span<const std::string> args) {
  Ports ports = host.ports();
  Config config = load_config(ports.data_dir);
  const bool signed_in = config.token.has_value();  // an empty token counts too

  std::shared_ptr<HttpClient> http;
  if (services.make_http_client) {
    http = services.make_http_client(http_total_limit);
    if (!http) throw FatalError("http client");
  }
  auto state = std::make_shared<AppState>(std::move(http), std::move(config));
  state->runtime = &host.runtime();
  host.manage_state(state);

  if (signed_in && services.start_agent) services.start_agent(state, ports, host.runtime());

  if (services.supervise_kbd_hook) {
    try {
      std::thread([ports, body = services.supervise_kbd_hook] { body(ports); }).detach();
    } catch (const std::system_error&) {
      throw FatalError("failed to spawn thread");
    }
  }

  if (scan_start_args(args).minimized) host.hide_window("main");

  // A start that came this far is a working program: the installation that started it, if any,
  // keeps it (its previous program is let go).
  if (auto exe = platform::self_exe()) (void)report_in(*exe);
}

bool on_close_requested(std::string_view label) { return label == "main"; }

void on_window_destroyed(const Services& services, std::string_view label) {
  if (services.set_kbd_capture) services.set_kbd_capture(label, std::nullopt, false);
}

}  // namespace tamsvelo
