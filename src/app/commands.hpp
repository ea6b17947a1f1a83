#pragma once
// The program's ten commands that web views invoke by name.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "core/result.hpp"

namespace tamsvelo {

class KbdCapture;
class Runtime;
struct AppState;

// What commands need of the running shell besides the ports.
class ShellControl {
 public:
  virtual ~ShellControl() = default;
  // Asks the event loop to end the program with `code`; false when it cannot be reached.
  virtual bool request_exit(int code) = 0;
  // The shell's clean-up before the process ends on its own.
  virtual void cleanup_for_exit() = 0;
  // The native window behind a label, when the shell can give one.
  virtual std::optional<std::uint64_t> native_window(std::string_view label) const = 0;
  // The shared state registered by the setup hook; null before it.
  virtual std::shared_ptr<AppState> state() const = 0;
};

using CommandAnswer = Result<nlohmann::json>;

struct CommandRequest {
  std::string name;
  nlohmann::json args;  // the named arguments the page passed (an object)
  std::string label;    // the calling web view
  // One-shot; may be called from any thread.
  std::function<void(CommandAnswer)> reply;
};

struct CommandEnv {
  Ports ports;
  ShellControl* shell = nullptr;
  Runtime* runtime = nullptr;
  KbdCapture* kbd = nullptr;  // the capture list `kbd_capture` changes
};

// The body of a command or shell operation that runs on the runtime.
using CommandBody = std::function<boost::asio::awaitable<CommandAnswer>()>;

// Runs `body` and hands `reply` its answer, or the text of what it threw.
boost::asio::awaitable<void> run_and_reply(CommandBody body, std::function<void(CommandAnswer)> reply);

// Runs the command named in `request`: inline commands answer before this returns, task commands
// are spawned on the runtime and answer when they end. Returns false, without answering, when
// the name is not one of the program's commands.
bool command_dispatcher(const CommandEnv& env, CommandRequest& request);

// The shell's own error texts.
std::string unknown_command_text(std::string_view name);
std::string argument_error_text(std::string_view command, std::string_view argument,
                                std::string_view expected);

// Command bodies.
boost::asio::awaitable<nlohmann::json> status_command(std::shared_ptr<AppState> state);
Result<bool> autostart_command(Autostart& autostart, std::optional<bool> enable);

}  // namespace tamsvelo
