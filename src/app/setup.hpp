#pragma once
// The shell's hooks: setup once the windows exist, and window events.
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/ports.hpp"

namespace tamsvelo {

class HttpClient;
class KbdCapture;
class Runtime;
struct AppState;

// What the setup hook needs of the shell.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual Ports ports() = 0;
  // Makes the state reachable to commands (ShellControl::state).
  virtual void manage_state(std::shared_ptr<AppState> state) = 0;
  // Hides a window when it exists; failures are ignored.
  virtual void hide_window(std::string_view label) = 0;
  virtual Runtime& runtime() = 0;
};

// A failure that ends start-up; what() is the report.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What start-up sets going besides the state: the program's own modules, unless a test brings
// others in their place.
struct StartTasks {
  // The shared HTTP client; throws when it cannot be built.
  std::function<std::shared_ptr<HttpClient>()> http_client;
  // Starts the relay client on the state's runtime.
  std::function<void(std::shared_ptr<AppState>, Ports)> relay;
  // The keyboard-hook supervisor thread's body.
  std::function<void(Ports)> kbd_supervisor;
};

// The program's own: the shared client, the relay client, the supervisor of the program's
// keyboard-hook process.
StartTasks program_start_tasks();

// Reads the settings, builds and registers AppState, starts the relay client when signed in,
// starts the keyboard-hook supervisor and hides `main` under
// --minimized. Throws FatalError for the failures that end start-up.
void on_setup(SetupHost& host, std::span<const std::string> args, const StartTasks& tasks = program_start_tasks());

// Close requested: true when the close must be prevented (the window `main` only hides).
bool on_close_requested(std::string_view label);
// A window is gone: it leaves the keyboard-capture list.
void on_window_destroyed(KbdCapture& capture, std::string_view label);

}  // namespace tamsvelo
