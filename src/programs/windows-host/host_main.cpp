// The program's entry on Windows: the keyboard-hook process under --kbd-hook, else the host
// without a window (no web view can be built here). Start-up, the relay client, the sessions and
// the hook supervisor are the shell's own (app/setup, app/kbd_hook); this file only stands in for
// the shell around them: the ports, the single-instance pipe and the way the program is asked to end.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/kbd_hook.hpp"
#include "app/setup.hpp"
#include "app/start_args.hpp"
#include "build_settings.hpp"
#include "core/runtime.hpp"
#include "core/tls.hpp"
#include "platform/platform.hpp"
#include "programs/windows-host/host_ports.hpp"
#include "programs/windows-host/instance_pipe.hpp"
#include "programs/windows-host/media_plugins.hpp"
#include "programs/windows-host/quit_window.hpp"
#include "programs/windows-host/trust_store.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace {

// The arguments as UTF-8 (the C runtime's argv is in the ANSI code page).
std::vector<std::string> wide_args() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return out;
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : windows::narrow(cwd.wstring());
}

std::optional<std::filesystem::path> app_data_dir() {
  auto dir = platform::roaming_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(build::app_id);
}

// The parts of the shell that start-up needs, without windows.
class Host final : public SetupHost {
 public:
  Host(Ports ports, Runtime& runtime) : ports_(std::move(ports)), runtime_(runtime) {}
  Ports ports() override { return ports_; }
  void manage_state(std::shared_ptr<AppState> state) override { state_ = std::move(state); }
  void hide_window(std::string_view) override {}  // nothing is shown to hide
  Runtime& runtime() override { return runtime_; }

 private:
  Ports ports_;
  Runtime& runtime_;
  std::shared_ptr<AppState> state_;
};

// Later starts hand over to this one; none when the pipe cannot be had (the program then runs on
// without the check rather than not at all). Ends the process when another instance runs.
std::unique_ptr<windows::InstancePipe> take_instance_pipe(const std::optional<std::filesystem::path>& name,
                                                          const std::vector<std::string>& args) {
  if (!name) return nullptr;
  auto outcome = windows::InstancePipe::listen(*name);
  if (outcome.taken == windows::InstancePipe::Taken::in_use) {
    if (platform::hand_over_to_running_instance(*name, instance_message(args, working_directory())))
      std::exit(0);
    // The name is held by something that does not answer as our instance.
    return nullptr;
  }
  return std::move(outcome.pipe);
}

[[noreturn]] void run(const std::vector<std::string>& args) {
  // The process-wide client TLS settings come first; every TLS client shares them, and on Windows
  // they trust what the system trusts.
  try {
    windows::add_system_root_certificates(default_client_tls_context()->native_handle());
  } catch (const std::exception& e) {
    fatal_start_failure(std::string("TLS: ") + e.what());
  }

  // A second start hands its arguments to the running instance and ends here.
  const auto pipe_name = platform::instance_socket_path();
  if (pipe_name && platform::hand_over_to_running_instance(*pipe_name, instance_message(args, working_directory())))
    std::exit(0);

  // Without GStreamer each offer is answered with the answerer's own failure text.
  (void)windows::register_media_plugins();

  auto quit = windows::QuitWindow::create();
  if (!quit) fatal_start_failure(quit.error());

  Runtime runtime;
  int code = 0;
  std::function<void()> last_act;  // set once, under the link's lock
  {
    std::mutex instance_mutex;
    std::unique_ptr<windows::InstancePipe> instance = take_instance_pipe(pipe_name, args);

    auto link = std::make_shared<windows::HostLink>();
    link->restart = [&]() -> Status {
      auto exe = platform::self_exe();
      if (!exe) return fail("실행 파일의 위치를 알 수 없습니다");
      std::lock_guard lock(instance_mutex);
      // The pipe goes first, or the new process would hand over to this one and end.
      instance.reset();
      if (auto st = platform::spawn_detached(*exe, args, working_directory()); !st) {
        instance = take_instance_pipe(pipe_name, args);
        return st;
      }
      (*quit)->request_quit(0);
      return {};
    };

    // Called with the link's lock held, as restart is; the first end asked for is the one.
    link->end_with = [&](std::function<void()> act) -> Status {
      if (last_act) return fail("프로그램이 끝나는 중입니다");
      last_act = std::move(act);
      (*quit)->request_quit(0);
      return {};
    };

    Host host(windows::make_host_ports(app_data_dir(), link), runtime);
    try {
      on_setup(host, args);
    } catch (const std::exception& e) {
      fatal_start_failure(e.what());
    }
    code = (*quit)->run();

    {
      std::lock_guard lock(link->mutex);
      link->restart = nullptr;
      link->end_with = nullptr;
      if (last_act) code = 0;
    }
    std::lock_guard lock(instance_mutex);
    instance.reset();
  }
  runtime.shutdown();
  // The relay, the sessions and the tasks have ended: an installer waiting for the program goes
  // now. (The keyboard-hook process ends with this process, its input pipe breaking, long before
  // an installer that is only starting reaches the files.)
  if (last_act) last_act();
  std::exit(code);
}

}  // namespace
}  // namespace tamsvelo

int main() {
  using namespace tamsvelo;
  const auto args = wide_args();
  run_kbd_hook_if_asked(args);
  run(args);
}
