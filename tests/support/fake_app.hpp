#pragma once
// An application handle for tests: a chosen data folder and a record of emitted events.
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
    nlohmann::json payload;
  };

  explicit FakeApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  std::optional<std::filesystem::path> data_dir() const override { return dir_; }
  void emit(std::string_view event, const nlohmann::json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  std::shared_ptr<AppState> state() const override { return state_; }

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
};

}  // namespace tamsvelo::testing
