#pragma once
// An application handle for tests: a chosen data folder and a record of emitted events.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace tamsvelo::testing {

class FakeApp : public AppHandle {
 public:
  struct Event {
    std::string target;  // empty: every window
    std::string name;
    nlohmann::json payload;  // for comparisons
    std::string text;        // as sent, in the payload's own member order
  };

  explicit FakeApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  std::optional<std::filesystem::path> data_dir() const override { return dir_; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload, payload.dump()});
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::ordered_json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload, payload.dump()});
  }
  std::shared_ptr<AppState> state() const override { return state_; }

  Status set_autostart(bool enabled) override {
    std::lock_guard lock(mutex_);
    autostart_ = enabled;
    return {};
  }
  Result<bool> autostart_enabled() const override {
    std::lock_guard lock(mutex_);
    return autostart_;
  }
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return opener_ ? opener_(std::string(url)) : Status{};
  }
  // What open_url does besides recording (a test's stand-in for the browser).
  void set_opener(std::function<Status(std::string)> f) { opener_ = std::move(f); }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  void set_state(std::shared_ptr<AppState> s) { state_ = std::move(s); }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
  bool autostart_ = false;
  std::vector<std::string> opened_;
  std::function<Status(std::string)> opener_;
};

}  // namespace tamsvelo::testing
