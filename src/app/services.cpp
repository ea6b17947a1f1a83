#include "app/services.hpp"

#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"
#include "agent/offer_session.hpp"
#include "api/commands.hpp"
#include "api/http_client.hpp"
#include "app/start_args.hpp"
#include "agent/app_state.hpp"
#include "core/tls.hpp"
#include "kbd/capture_list.hpp"
#include "kbd/hook_process.hpp"
#include "kbd/supervisor.hpp"
#include "log/log.hpp"
#include "update/self_update.hpp"

namespace tamsvelo {
namespace {

// The program's one capture list. It lives until the process ends: the supervisor thread is
// detached and may still be using it while the process exits.
KbdCapture& program_kbd_capture() {
  // Its log lines wait for the setup hook, which hands the supervisor the data folder.
  static auto* capture = new KbdCapture;
  return *capture;
}

// The updater as the context describes it, fetching through a client with the shared settings.
UpdaterConfig page_updater_config(const UpdaterSettings& settings) {
  UpdaterConfig c = program_updater_config(make_shared_http_client());
  if (!settings.endpoints.empty()) c.endpoint = settings.endpoints.front();
  c.public_key = settings.public_key;
  return c;
}

}  // namespace

// Each module plugs its entry points in here as it joins the program.
Services program_services() {
  Services s;
  s.make_http_client = [](std::chrono::seconds total) -> std::shared_ptr<HttpClient> {
    try {
      return std::make_shared<HttpClient>(default_client_tls_context(),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(total));
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  s.start_agent = [](std::shared_ptr<AppState> state, Ports ports, Runtime&) {
    start_agent(*state, std::move(ports), state);
  };
  s.signal_send = [](AppState& state, const std::string& to, const nlohmann::json& data) {
    return signal_send(state, to, data);
  };
  // The service API and sign-in. Each body keeps its own references for as long as it runs.
  s.me = [](std::shared_ptr<AppState> state, Ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await me(*state);
  };
  s.devices = [](std::shared_ptr<AppState> state, Ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await devices(*state);
  };
  s.logout = [](std::shared_ptr<AppState> state, Ports ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await logout(*state, ports.data_dir, *ports.events);
  };
  s.login = [](std::shared_ptr<AppState> state, Ports ports) {
    return login(std::move(state), std::move(ports));
  };
  // Shortcut capture: the keyboard-hook process, its supervisor and the capture list.
  s.run_kbd_hook = []() -> int { run_kbd_hook(); };
  s.set_kbd_capture = [](std::string_view label, std::optional<std::uint64_t> native_window, bool on) {
    program_kbd_capture().set_kbd_capture(label, native_window, on);
  };
  s.supervise_kbd_hook = [](Ports ports) {
    auto log = [dir = ports.data_dir](std::string_view line) { append_log_line(dir, line); };
    program_kbd_capture().set_log(log);
    HookSupervisorSinks sinks;
    sinks.log = log;
    sinks.emit_to = [events = ports.events](std::string_view label, std::string_view event,
                                            const nlohmann::ordered_json& payload) {
      if (events) events->emit_to(label, event, payload);
    };
    supervise_kbd_hook(program_kbd_capture(), sinks);
  };
  // The self-updater: the shared client fetches; the pages' operations use the context's settings.
  s.update_self = [](std::shared_ptr<AppState> state, Ports ports) {
    return update_self(program_updater_config(state->http), std::move(ports));
  };
  s.updater_check = [](UpdaterSettings settings, Ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    auto updater = make_updater(page_updater_config(settings));
    if (!updater) co_return updater.failure();
    auto release = co_await check_for_update(*updater);
    if (!release) co_return release.failure();
    if (!*release) co_return nlohmann::json(nullptr);
    co_return release_json(**release, updater->config.current_version);
  };
  s.updater_download_and_install = [](UpdaterSettings settings, Ports,
                                      std::function<void(nlohmann::json)> progress) -> boost::asio::awaitable<Status> {
    // The page asks again, so what it installs is what the manifest says now, checked as ever.
    auto updater = make_updater(page_updater_config(settings));
    if (!updater) co_return updater.failure();
    auto release = co_await check_for_update(*updater);
    if (!release) co_return release.failure();
    if (!*release) co_return fail("설치할 새 버전이 없습니다");
    co_return co_await download_and_install(*updater, **release,
                                            [progress](const nlohmann::json& p) { progress(p); });
  };
  return s;
}

void run_kbd_hook_if_asked(const std::vector<std::string>& args, const Services& services) {
  if (!scan_start_args(args).kbd_hook) return;
  if (!services.run_kbd_hook) {
    std::fprintf(stderr, "tamsvelo: %s\n", std::string(unavailable_text).c_str());
    std::exit(1);
  }
  std::exit(services.run_kbd_hook());
}

}  // namespace tamsvelo
