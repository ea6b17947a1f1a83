#pragma once
// The program's ports for tests: a chosen data folder, a record of emitted events and opened
// URLs, and an autostart flag.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.hpp"

namespace tamsvelo::testing {

class FakeApp : public EventSink,
                public Opener,
                public Autostart,
                public Restarter,
                public std::enable_shared_from_this<FakeApp> {
 public:
  struct Event {
    std::string target;  // empty: every window
    std::string name;
    nlohmann::json payload;  // for comparisons
    std::string text;        // as sent, in the payload's own member order
  };

  explicit FakeApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  const std::optional<std::filesystem::path>& data_dir() const { return dir_; }
  // Every port served by this object (which must be owned by a shared_ptr).
  Ports ports() {
    auto self = shared_from_this();
    return Ports{dir_, self, self, self, self};
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload, payload.dump()});
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::ordered_json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload, payload.dump()});
  }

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

  Status restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
    return {};
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::optional<std::filesystem::path> dir_;
  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
  bool autostart_ = false;
  std::vector<std::string> opened_;
  std::function<Status(std::string)> opener_;
  int restarts_ = 0;
};

}  // namespace tamsvelo::testing
