#pragma once
// The shell's hooks: setup once the windows exist, and window events.
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/services.hpp"

namespace tamsvelo {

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

inline constexpr std::chrono::seconds http_total_limit{15};

// Reads the settings, builds and registers AppState, starts the relay client when signed in,
// starts the keyboard-hook supervisor and hides `main` under
// --minimized. Throws FatalError for the failures that end start-up.
void on_setup(SetupHost& host, const Services& services, std::span<const std::string> args);

// Close requested: true when the close must be prevented (the window `main` only hides).
bool on_close_requested(std::string_view label);
// A window is gone: it leaves the keyboard-capture list.
void on_window_destroyed(const Services& services, std::string_view label);

}  // namespace tamsvelo
