/*
 * Exercises command_dispatcher with a fake app, a fake shell, a keyboard capture list and a relay
 * outbox. Each test dispatches a named command with JSON arguments and a window label, then checks
 * the answer and its effects on the relay queue, capture list, autostart setting or exit path. A
 * name that is not a command makes the dispatcher return false so the shell can handle it. A bad
 * argument is answered with an error naming both the command and the argument, and nothing runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "agent/offer_session.hpp"
#include "agent/relay_sender.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/runtime.hpp"
#include "kbd/capture_list.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {

using nlohmann::json;
using testing::FakeApp;

// Records each exit code and reports delivery as deliverable says. Cleanup writes a marker file so
// a forked child's cleanup can be seen from the parent. Only main has a native handle, 42.
class FakeShell : public ShellControl {
 public:
  bool request_exit(int code) override {
    exit_codes.push_back(code);
    return deliverable;
  }
  void cleanup_for_exit() override {
    if (!cleanup_marker.empty()) std::ofstream(cleanup_marker) << "clean";
  }
  std::optional<std::uint64_t> native_window(std::string_view label) const override {
    if (label == "main") return 42;
    return std::nullopt;
  }
  std::shared_ptr<AppState> state() const override { return managed; }
  bool deliverable = true;
  std::shared_ptr<AppState> managed;
  std::vector<int> exit_codes;
  std::string cleanup_marker;
};

class Commands : public ::testing::Test {
 protected:
  // The relay sender over outbox makes the relay connection count as up until a test sets relay_tx
  // to null.
  Commands() : app(std::make_shared<FakeApp>(dir.path())) {
    Config c = default_config();
    state = std::make_shared<AppState>(nullptr, c);
    shell.managed = state;
    state->relay_tx.set(std::make_shared<RelaySender>(outbox));
  }

  // The texts queued on the relay connection.
  std::vector<json> sent() {
    // Draining the queue means each call sees only the texts sent since the previous one.
    std::vector<json> out;
    while (auto text = outbox.texts.try_pop()) out.push_back(json::parse(*text));
    return out;
  }

  // Dispatches and waits for the answer; none when the name is not a command.
  std::optional<CommandAnswer> run(const std::string& name, json args, std::string label = "main") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    CommandRequest req{name, std::move(args), std::move(label),
                       [promise](CommandAnswer a) { promise->set_value(std::move(a)); }};
    CommandEnv env{app->ports(), &shell, &runtime, &kbd};
    // A false return means the request was not taken as a command, so no answer is awaited.
    if (!command_dispatcher(env, req)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << name;
      return std::nullopt;
    }
    return future.get();
  }

  testing::TempDir dir;
  std::shared_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
  FakeShell shell;
  Runtime runtime{2};
  std::vector<std::string> kbd_lines;  // one per change of the capture list
  // kbd reports each change of the capture list through this callback, filling kbd_lines.
  KbdCapture kbd{[this](std::string_view line) { kbd_lines.emplace_back(line); }};
  RelayOutbox outbox;  // the queue of a relay connection that is up
};

// The device name comes from COMPUTERNAME, set only around the call so later tests do not see it.
// With no saved token or device, logged_in is false, device_id is null and host is off.
TEST_F(Commands, StatusOfADeviceThatNeverSignedIn) {
  ::setenv("COMPUTERNAME", "책상 PC", 1);
  auto a = run("status", json::object());
  ::unsetenv("COMPUTERNAME");
  ASSERT_TRUE(a && a->ok());
  // nlohmann::json keeps object keys sorted, so the dumped text has a fixed order to compare
  // against.
  EXPECT_EQ(a->value().dump(),
            R"({"device_id":null,"device_name":"책상 PC","host":{"id":null,"message":"","status":"off"},)"
            R"("logged_in":false,"server":")" +
                default_config().server + R"("})");
}

TEST_F(Commands, StatusWhileOnlineAndSignedIn) {
  // The second Config field is a present but empty token and the third is read back as device_id,
  // so signed-in here means a token is present rather than non-empty.
  auto state2 = std::make_shared<AppState>(nullptr, Config{"https://s.example", std::string(""), std::string("123456789")});
  state2->host.set(HostState{"online", std::string("987654321"), "연결됨"});
  shell.managed = state2;
  auto a = run("status", nullptr);  // no arguments at all is fine
  ASSERT_TRUE(a && a->ok());
  const json& r = a->value();
  EXPECT_EQ(r["logged_in"], true);  // an empty token still counts
  EXPECT_EQ(r["device_id"], "123456789");
  EXPECT_EQ(r["server"], "https://s.example");
  EXPECT_EQ(r["host"].dump(), R"({"id":"987654321","message":"연결됨","status":"online"})");
}

TEST_F(Commands, UnknownNamesAreLeftToTheShell) {
  // Matching is exact: different case, a trailing space or an empty name are all left to the
  // shell.
  for (auto name : {"Status", "QUIT", "nope", "", "status "}) EXPECT_FALSE(run(name, json::object())) << name;
  EXPECT_TRUE(kbd_lines.empty());
  EXPECT_FALSE(unknown_command_text("nope").empty());
}

// The rows cover wrong JSON types, missing required fields, and args that are an array rather than
// an object. Afterwards no capture change, relay message or autostart change may have happened.
TEST_F(Commands, ArgumentErrorsRunNoBody) {
  struct Case {
    const char* name;
    json args;
    const char* argument;
  } cases[] = {
      {"kbd_capture", json{{"on", "yes"}}, "on"},
      {"kbd_capture", json::object(), "on"},
      {"kbd_capture", json{{"on", 1}}, "on"},
      {"signal_send", json{{"to", "123"}}, "data"},
      {"signal_send", json{{"to", 5}, {"data", 1}}, "to"},
      {"signal_send", json{{"data", 1}}, "to"},
      {"autostart", json{{"enable", "true"}}, "enable"},
      {"status", json::array(), "args"},
  };
  for (const auto& c : cases) {
    auto a = run(c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    ASSERT_FALSE(a->ok()) << c.name << " " << c.args.dump();
    EXPECT_NE(a->error().find(c.argument), std::string::npos) << a->error();
    EXPECT_NE(a->error().find(c.name), std::string::npos) << a->error();
  }
  EXPECT_TRUE(kbd_lines.empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(app->autostart_enabled().value());
}

// A null data is forwarded as an explicit "data": null, not dropped. Once relay_tx is cleared, the
// same command fails with the not-connected error.
TEST_F(Commands, SignalSendPassesDataThroughNullIncluded) {
  auto a = run("signal_send", json{{"to", "123"}, {"data", nullptr}});
  ASSERT_TRUE(a && a->ok());
  EXPECT_TRUE(a->value().is_null());
  auto signals = sent();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0]["to"], "123");
  ASSERT_TRUE(signals[0].contains("data"));
  EXPECT_TRUE(signals[0]["data"].is_null());

  state->relay_tx.set(nullptr);
  a = run("signal_send", json{{"to", "1"}, {"data", {{"kind", "update"}}}});
  ASSERT_TRUE(a && !a->ok());
  EXPECT_EQ(a->error(), "중개 서버에 연결되지 않음");
}

// The view window has no native handle, so it is logged with none and left out of the list. main's
// 42 stays until main turns capture off, and then the list is empty.
TEST_F(Commands, KbdCaptureHandsOverLabelAndNativeWindow) {
  ASSERT_TRUE(run("kbd_capture", json{{"on", true}}, "main")->ok());
  ASSERT_TRUE(run("kbd_capture", json{{"on", true}}, "view-1-0-5")->ok());
  EXPECT_EQ(kbd.capture_list_line(), "42");  // no handle: the list drops the window
  ASSERT_TRUE(run("kbd_capture", json{{"on", false}}, "main")->ok());
  EXPECT_EQ(kbd_lines, (std::vector<std::string>{kbd_capture_log_line("main", true, 42),
                                                  kbd_capture_log_line("view-1-0-5", true, std::nullopt),
                                                  kbd_capture_log_line("main", false, 42)}));
  EXPECT_EQ(kbd.capture_list_line(), "");
}

// Without enable, or with it null, the command only reports the setting. true and false change it,
// and the answer is the setting afterwards.
TEST_F(Commands, AutostartQueriesAndChanges) {
  auto a = run("autostart", json::object());
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(a->value(), false);
  a = run("autostart", json{{"enable", true}});
  EXPECT_EQ(a->value(), true);
  a = run("autostart", json{{"enable", nullptr}});  // null means not given
  EXPECT_EQ(a->value(), true);
  a = run("autostart", json{{"enable", false}});
  EXPECT_EQ(a->value(), false);
}

// When the exit request can be delivered, quit only asks with code 0 and answers null.
TEST_F(Commands, QuitAsksTheEventLoop) {
  auto a = run("quit", json::object());
  ASSERT_TRUE(a && a->ok());
  EXPECT_TRUE(a->value().is_null());
  EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
}

// When the event loop cannot take the request, quit cleans up itself and the process exits with
// code 0. The marker file written in the child shows that cleanup ran before the exit.
TEST_F(Commands, QuitWithoutAnEventLoopCleansUpAndExitsZero) {
  // Forked without exec, so the child writes into this fixture's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string marker = (dir.path() / "cleanup").string();
  EXPECT_EXIT(
      {
        shell.deliverable = false;
        shell.cleanup_marker = marker;
        (void)run("quit", json::object());
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(marker);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "clean");
}

}  // namespace
}  // namespace tamsvelo
