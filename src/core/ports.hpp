#pragma once
// What the running program offers the modules below it, one small interface per concern. The
// shell implements them; tests use small fakes. A module takes only the ports it uses, so no
// module reaches up into the program entry for them.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

// Events to the front end's windows. Payloads keep their member order: records built as
// ordered_json go out in field order, generic maps (nlohmann::json) arrive already sorted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
  // To the one window with this label.
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) const = 0;
};

// Hands an http(s) URL to the desktop's browser.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
  // An address that carries a secret (the sign-in's one-time value): where other local users can
  // read a process's arguments, it must not appear in any.
  virtual Status open_url_privately(std::string_view url) { return open_url(url); }
};

// Start at logon (the entry starts the program with --minimized).
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() const = 0;
};

// Starts the program anew and ends this one; a failure leaves this process running.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual Status restart() = 0;
};

// Ends the program the way it ends when asked to quit (its clean-up runs, then it exits with code
// 0), with `last_act` run after that clean-up as the very last thing it does: an installer that
// replaces the program's files is let go there. A failure leaves the program running.
class ProgramEnd {
 public:
  virtual ~ProgramEnd() = default;
  virtual Status end_with(std::function<void()> last_act) = 0;
};

// The ports a command body or a started module may use. Any of them may be empty in a test that
// does not need it.
struct Ports {
  // The per-user folder (roaming data joined with the application id) that holds config.json and
  // the log; none when it cannot be determined.
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<const EventSink> events;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Restarter> restarter;
  // Where a program ends for an installer (the Windows program); empty elsewhere.
  std::shared_ptr<ProgramEnd> ending;
};

}  // namespace tamsvelo
