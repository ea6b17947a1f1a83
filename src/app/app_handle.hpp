#pragma once
// What code outside the shell may ask of the running application: where its files live, and
// sending events to the front end. The Qt shell implements it; tests use small fakes.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

struct AppState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user folder of the application (roaming data joined with the application id) that
  // holds config.json and the log; none when it cannot be determined.
  virtual std::optional<std::filesystem::path> data_dir() const = 0;

  // Sends an event to every window. Payloads keep their member order: records built as
  // ordered_json go out in field order, generic maps (nlohmann::json) arrive already sorted.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
  // Sends an event to the one window with this label.
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) const = 0;

  // The shared state registered by the setup hook; null before it.
  virtual std::shared_ptr<AppState> state() const = 0;

  // Start at logon (the entry starts the program with --minimized).
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() const = 0;

  // Hands an http(s) URL to the desktop's browser.
  virtual Status open_url(std::string_view url) = 0;
};

// The process-wide set-once cell for code that has no handle of its own. Empty until the setup
// hook fills it; later calls to set are ignored.
void set_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> app_handle();

}  // namespace tamsvelo
