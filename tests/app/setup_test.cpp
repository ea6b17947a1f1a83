/*
 * Drives on_setup against a SetupHost whose ports come from testing::FakeApp, recording the state
 * setup registers and the windows it hides. setup_with writes an optional config.json into a temp
 * folder, runs setup with the relay task replaced by a check of what it was handed, and returns
 * what was recorded. The remaining tests cover which window labels may close, the release of
 * keyboard capture when a view window is destroyed, and the fatal error raised when the HTTP
 * client cannot be built.
 */
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/runtime.hpp"
#include "kbd/capture_list.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {

// Records instead of acting: manage_state keeps the registered state and hide_window appends each
// label, so tests can inspect both after on_setup returns.
class FakeHost : public SetupHost {
 public:
  explicit FakeHost(std::shared_ptr<testing::FakeApp> app) : app_(std::move(app)) {}
  Ports ports() override { return app_->ports(); }
  void manage_state(std::shared_ptr<AppState> state) override {
    managed = state;
  }
  void hide_window(std::string_view label) override { hidden.emplace_back(label); }
  Runtime& runtime() override { return runtime_; }

  std::shared_ptr<AppState> managed;
  std::vector<std::string> hidden;

 private:
  std::shared_ptr<testing::FakeApp> app_;
  Runtime runtime_{2};
};

// The program's own client; the relay client and the hook supervisor as given.
StartTasks tasks_without_background() {
  // Starts from the program's own task set and replaces only the two background tasks with no-ops,
  // so setup still builds the real HTTP client.
  StartTasks tasks = program_start_tasks();
  tasks.relay = [](std::shared_ptr<AppState>, Ports) {};
  tasks.kbd_supervisor = [](Ports) {};
  return tasks;
}

struct Outcome {
  bool agent_started = false;
  std::vector<std::string> hidden;
  std::shared_ptr<AppState> state;
};

Outcome setup_with(const char* config_json, std::vector<std::string> args) {
  testing::TempDir dir;
  if (config_json) testing::write_file(dir.path() / "config.json", config_json);
  auto app = std::make_shared<testing::FakeApp>(dir.path());
  FakeHost host(app);
  Outcome out;
  StartTasks tasks = tasks_without_background();
  // Captures out and host by reference, so it must run during on_setup; it reports a start only if
  // it got the very state registered with the host, plus the app as events port and the temp
  // folder as data folder.
  tasks.relay = [&](std::shared_ptr<AppState> s, Ports p) {
    out.agent_started = s == host.managed && p.events == app && p.data_dir == dir.path();
  };
  on_setup(host, args, tasks);
  out.hidden = host.hidden;
  out.state = host.managed;
  return out;
}

TEST(Setup, StartsTheRelayClientOnlyWithAToken) {
  struct Case {
    const char* config;
    bool started;
  } cases[] = {
      {R"({"server":"https://a.example","token":"abc","device_id":null})", true},
      {R"({"token":""})", true},
      {R"({"token":null})", false},
      {R"({"server":"https://a.example"})", false},
      {R"({"token":5})", false},
      {"not json", false},
      {nullptr, false},
  };
  // An empty-string token still starts the relay; a null, missing or non-string token, text that
  // is not JSON, or a missing file does not, yet state is registered every time.
  for (const auto& c : cases) {
    auto o = setup_with(c.config, {"tamsvelo"});
    EXPECT_EQ(o.agent_started, c.started) << (c.config ? c.config : "(no file)");
    ASSERT_TRUE(o.state);
  }
}

TEST(Setup, RegistersStateReadFromConfig) {
  auto o = setup_with(R"({"token":"t","device_id":"123456789"})", {"tamsvelo"});
  EXPECT_TRUE(o.state->host.get().status.empty());
  EXPECT_EQ(o.state->relay_tx.get(), nullptr);
  ASSERT_TRUE(o.state->http);
  EXPECT_EQ(o.state->http->total_limit(), std::chrono::seconds(15));
}

TEST(Setup, MinimizedHidesMainOnly) {
  // Only the exact --minimized switch hides anything, and only the main window; argv[0] is scanned
  // as well, so a lone --minimized counts.
  EXPECT_EQ(setup_with(nullptr, {"tamsvelo", "--minimized"}).hidden, std::vector<std::string>{"main"});
  EXPECT_EQ(setup_with(nullptr, {"--minimized"}).hidden, std::vector<std::string>{"main"});
  EXPECT_TRUE(setup_with(nullptr, {"tamsvelo", "--minimised", "-minimized"}).hidden.empty());
}

TEST(Setup, OnlyMainSurvivesAClose) {
  // Only the exact label main gets true; the match is case-sensitive, so Main is refused.
  EXPECT_TRUE(on_close_requested("main"));
  for (auto label : {"view-1-0-2", "other", "Main", ""}) EXPECT_FALSE(on_close_requested(label)) << label;

  std::vector<std::string> lines;
  KbdCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  capture.set_kbd_capture("view-1-0-2", 7, true);
  capture.set_kbd_capture("main", 8, true);
  // Clearing after both captures are set leaves only the output of the destroy for comparison.
  lines.clear();
  // Destroying the view logs one line switching its capture off and leaves only main's id 8 in the
  // list.
  on_window_destroyed(capture, "view-1-0-2");
  EXPECT_EQ(lines, std::vector<std::string>{kbd_capture_log_line("view-1-0-2", false, std::nullopt)});
  EXPECT_EQ(capture.capture_list_line(), "8");
}

TEST(Setup, HttpClientThatCannotBeBuiltIsFatal) {
  testing::TempDir dir;
  auto app = std::make_shared<testing::FakeApp>(dir.path());
  FakeHost host(app);
  StartTasks tasks = tasks_without_background();
  // A throwing factory must come out as FatalError naming the part that failed, not the underlying
  // reason.
  tasks.http_client = []() -> std::shared_ptr<HttpClient> { throw std::runtime_error("no TLS settings"); };
  std::vector<std::string> args{"tamsvelo"};
  try {
    on_setup(host, args, tasks);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "http client");
  }
}

}  // namespace
}  // namespace tamsvelo
