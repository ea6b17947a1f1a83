#pragma once
// The shell's own operations that pages call (application version, events, windows, the
// self-updater, restart, the URL opener), each checked against the context's capability set.
// Only the window operations need the window system: it offers them through PageWindow.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"

namespace tamsvelo {

class Runtime;

struct WindowRequest {
  std::string label, url, title;
  int width = 800, height = 600;
  std::optional<int> x, y;
  bool center = false;
};

// The window a page calls from, and the windows it may open.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // The page starts (true) or stops (false) listening to an event; listens are counted.
  virtual void listen(const std::string& event, bool on) = 0;
  // Closes the window once the call has been answered.
  virtual void close() = 0;
  virtual void set_fullscreen(bool on) = 0;
  // Opens a window with a page of the app; the failure says why not.
  virtual Status create_window(const WindowRequest& request) = 0;
};

struct ShellOpEnv {
  const AppContext* context = nullptr;
  Ports ports;
  Runtime* runtime = nullptr;  // runs the updater's operations
  PageWindow* window = nullptr;
};

struct ShellOpRequest {
  std::string name;
  std::string args_json;  // the page's arguments as it sent them
  std::string label;      // the calling window
  bool local_page = false;  // the page is one of the app's own
  // One-shot; called before shell_operation returns, or later from the runtime.
  std::function<void(CommandAnswer)> reply;
};

// Checks the call against the capability set and its arguments, then runs it and answers.
void shell_operation(const ShellOpEnv& env, ShellOpRequest& request);

// The answer to a page that may not call an operation (or a command, from a page not the app's).
std::string refusal_text(std::string_view operation);

}  // namespace tamsvelo
