#pragma once
// The parts of the program that start-up and the commands call into but that live in other
// modules (relay client, keyboard hook, service API, signals, updater). Each slot is filled by
// program_services(); an empty slot means this build does not have that part yet.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"

namespace tamsvelo {

class HttpClient;
class Runtime;
struct AppState;

using CommandTask = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    std::shared_ptr<AppState>, Ports)>;

struct Services {
  // The shared HTTP client, every request limited to `total` from connecting to the last byte.
  std::function<std::shared_ptr<HttpClient>(std::chrono::seconds total)> make_http_client;
  // Starts the relay client as a task on the runtime.
  std::function<void(std::shared_ptr<AppState>, Ports, Runtime&)> start_agent;
  // Body of the keyboard-hook supervisor thread.
  std::function<void(Ports)> supervise_kbd_hook;
  // Puts a window into the keyboard-capture list (on and a native window) or takes it out.
  std::function<void(std::string_view label, std::optional<std::uint64_t> native_window, bool on)>
      set_kbd_capture;
  // The keyboard-hook process (--kbd-hook); its result is the exit code.
  std::function<int()> run_kbd_hook;
  // Queues a signal to another device on the relay connection.
  std::function<Status(AppState&, const std::string& to, const nlohmann::json& data)> signal_send;
  // Command bodies that live elsewhere.
  CommandTask login, me, devices, logout, update_self;

  // The self-updater behind the pages' own update operations. `check` answers the newer release
  // (an object with at least "version") or null; `download_and_install` reports its progress as
  // {"event":"Started","data":{"contentLength":n}}, {"event":"Progress","data":{"chunkLength":n}}
  // and {"event":"Finished"}.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(UpdaterSettings, Ports)> updater_check;
  std::function<boost::asio::awaitable<Status>(UpdaterSettings, Ports,
                                               std::function<void(nlohmann::json)> progress)>
      updater_download_and_install;
};

// The services this build has.
Services program_services();

// Under the hook-process switch the process is the keyboard-hook helper: it runs that and ends
// with its exit code (1 when this build has none). Otherwise it returns and start-up goes on.
void run_kbd_hook_if_asked(const std::vector<std::string>& args, const Services& services);

// The failure text of a command whose body is not part of this build.
inline constexpr std::string_view unavailable_text = "이 버전에서는 아직 사용할 수 없는 기능입니다";

}  // namespace tamsvelo
