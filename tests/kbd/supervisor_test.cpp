// The supervisor against stand-in hook programs (small shell scripts): launches and pauses, a
// failed start, key lines routed to the window they belong to, the list sent on every change,
// and whatever a broken child writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "hook_harness.hpp"
#include "kbd/capture_list.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo {
namespace {

using namespace std::chrono_literals;
using testing::HookRecorder;
using testing::TempDir;

// Prepends the shebang and ends the body with a newline so its last command is a whole line; mode
// 0700 lets the owner execute it as the hook program.
std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.path() / name;
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// Splits on '\n' only. A final newline adds no empty element, but an empty line does: "100\n\n"
// gives {"100", ""}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int count_prefix(const std::vector<std::string>& log, std::string_view prefix) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

// TearDown checks that no child process, descriptor or thread outlives a test.
class Supervisor : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(testing::stray_children(), std::vector<pid_t>{});
    EXPECT_EQ(testing::open_descriptors(), before_.descriptors);
    EXPECT_EQ(testing::thread_count(), before_.threads);
  }
  // Builds the launch settings with the given number of launches.
  HookLaunch launch(const std::filesystem::path& program, int max_launches = 1) {
    HookLaunch l;
    l.program = program;
    l.max_launches = max_launches;
    if (max_launches == 1) l.pause = 0ms;  // the pause only matters before another launch
    return l;
  }

  // Declared ahead of the other members, so it is constructed before them; TearDown compares the
  // current counts with it.
  testing::Resources before_;
  TempDir dir_;
  HookRecorder recorder_;
  KbdCapture capture_;
};

TEST_F(Supervisor, FiveLaunchesOneSecondApartThenNoMore) {
  auto runs = dir_.path() / "runs";
  // Each run appends its start time to the runs file. Called without --kbd-hook, the script prints
  // a '#' line, which would add a log entry and break the count of 10 below.
  auto program = write_script(dir_, "hook", "date +%s.%N >> '" + runs.string() + "'\n[ \"$1\" = --kbd-hook ] || echo '#wrong args'");
  supervise_kbd_hook(capture_, launch(program, 5), recorder_.sinks());

  auto starts = lines_of(testing::read_file(runs));
  ASSERT_EQ(starts.size(), 5u);
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(std::stod(starts[i]) - std::stod(starts[i - 1]), 0.95) << "launch " << i + 1;

  auto log = recorder_.log();
  // Five launches, each giving one line with its pid and then one end line carrying its ordinal, 1
  // to 5.
  ASSERT_EQ(log.size(), 10u) << ::testing::PrintToString(log);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(log[2 * i].starts_with("키보드 도우미 실행 (pid ")) << log[2 * i];
    EXPECT_TRUE(log[2 * i].ends_with(")"));
    EXPECT_EQ(log[2 * i + 1], "키보드 도우미 종료 (" + std::to_string(i + 1) + "회째)");
  }
}

TEST_F(Supervisor, FailedStartEndsForGood) {
  // A missing file and a directory both fail to start. With five launches allowed, finishing
  // within 900 ms shows neither a pause nor a retry.
  for (auto program : {dir_.path() / "missing", dir_.path()}) {
    HookRecorder recorder;
    auto started = std::chrono::steady_clock::now();
    supervise_kbd_hook(capture_, launch(program, 5), recorder.sinks());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // no pause, no second attempt
    auto log = recorder.log();
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_TRUE(log[0].starts_with("키보드 도우미 실행 실패: ")) << log[0];
    // The failure line carries a reason after its prefix.
    EXPECT_GT(log[0].size(), std::string("키보드 도우미 실행 실패: ").size());
  }
  // Capture keeps working without a hook.
  capture_.set_kbd_capture("view-1", 7, true);
  EXPECT_EQ(capture_.capture_list_line(), "7");
}

TEST_F(Supervisor, KeyLinesBecomeRemoteKeyForTheirWindowOnly) {
  capture_.set_kbd_capture("view-a", 100, true);
  capture_.set_kbd_capture("view-b", 200, true);
  // Key lines have four whitespace-separated fields: window, scancode, extended, up. Only windows
  // 100 and 200 capture. Lines with three or five fields are dropped. "true" yields up=false...
  // rather, the expectation gives ext=false for that field, and "+100 +34" is accepted. '#' lines
  // go to the log without the '#', with their spaces kept.
  auto program = write_script(dir_, "hook",
                              "echo '#키보드 훅 설치(도우미): 성공'\n"
                              "echo '100 30 0 0'\n"
                              "echo '200 29 1 1'\n"
                              "echo '300 30 0 0'\n"        // a window not capturing
                              "echo '100 31 0'\n"          // three parts
                              "echo '100 32 0 0 0'\n"      // five parts
                              "echo '100 33 true 1'\n"
                              "echo '# spaced  text '\n"
                              "echo '+100 +34 1 0'\n");
  supervise_kbd_hook(capture_, launch(program), recorder_.sinks());

  auto events = recorder_.events();
  ASSERT_EQ(events.size(), 4u);
  auto expect = [&](std::size_t i, const char* label, const char* payload) {
    EXPECT_EQ(events[i].label, label);
    EXPECT_EQ(events[i].name, "remote-key");
    EXPECT_EQ(events[i].payload, payload);
  };
  expect(0, "view-a", R"({"sc":30,"ext":false,"up":false})");
  expect(1, "view-b", R"({"sc":29,"ext":true,"up":true})");
  expect(2, "view-a", R"({"sc":33,"ext":false,"up":true})");
  expect(3, "view-a", R"({"sc":34,"ext":true,"up":false})");
  auto log = recorder_.log();
  // The four log entries are the launch line, the two '#' lines, and the end line.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], "키보드 훅 설치(도우미): 성공");
  EXPECT_EQ(log[2], " spaced  text ");
}

TEST_F(Supervisor, TheHookHearsTheListOnEveryChange) {
  auto received = dir_.path() / "received";
  // Its output stays open (descriptor 3) for as long as it reads.
  auto program = write_script(dir_, "hook", "exec 3>&1; exec cat > '" + received.string() + "'");
  capture_.set_kbd_capture("a", 100, true);  // before the hook runs: it learns it at start
  std::jthread supervisor([&](std::stop_token stop) {
    supervise_kbd_hook(capture_, launch(program), recorder_.sinks(), stop);
  });
  auto received_lines = [&] { return lines_of(testing::read_file(received)); };
  // Polls every 10 ms for up to 20 s. The file only exists once cat has started.
  auto await_lines = [&](std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (std::filesystem::exists(received) && received_lines().size() >= n) return true;
    return false;
  };
  ASSERT_TRUE(await_lines(1));
  // Each change sends the whole list as one line: adding b gives "100,200", dropping a gives
  // "200", and clearing b's window gives an empty line.
  capture_.set_kbd_capture("b", 200, true);
  capture_.set_kbd_capture("a", 100, false);
  capture_.set_kbd_capture("b", std::nullopt, true);
  ASSERT_TRUE(await_lines(4));
  auto lines = received_lines();
  EXPECT_EQ(lines[0], "100");
  EXPECT_EQ(lines[1], "100,200");
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "");

  // Stopping ends the running hook, and the log closes with the end line of launch 1.
  supervisor.request_stop();
  supervisor.join();
  EXPECT_EQ(recorder_.log().back(), "키보드 도우미 종료 (1회째)");
  capture_.set_kbd_capture("c", 300, true);  // no hook any more: kept, sent nowhere
  EXPECT_EQ(received_lines().size(), 4u);
}

TEST_F(Supervisor, StopEndsTheHookAndThePause) {
  // The hook would sleep for 600 s, so only the stop can end it. With five launches allowed, a
  // quick join and a single launch line show that the stop also cuts short the pause before a
  // second launch.
  auto program = write_script(dir_, "hook", "exec sleep 600");
  std::jthread supervisor([&](std::stop_token stop) {
    supervise_kbd_hook(capture_, launch(program, 5), recorder_.sinks(), stop);
  });
  ASSERT_TRUE(recorder_.wait_for_log("키보드 도우미 실행 (pid "));
  auto started = std::chrono::steady_clock::now();
  supervisor.request_stop();
  supervisor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(count_prefix(recorder_.log(), "키보드 도우미 실행 (pid "), 1);
  EXPECT_EQ(recorder_.log().back(), "키보드 도우미 종료 (1회째)");
}

// Whatever the child writes, the supervisor goes on, and only whole key lines count.
TEST_F(Supervisor, SurvivesAnyOutput) {
  capture_.set_kbd_capture("v", 100, true);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> payloads;  // of the events for "v", in order
  };
  const std::string key30 = R"({"sc":30,"ext":false,"up":false})";
  const std::string key31 = R"({"sc":31,"ext":false,"up":false})";
  // The expectations: in the binary and "not UTF-8" cases reading stops, so the key line after the
  // junk never counts. A line cut off by the child's end is dropped. Carriage returns are ignored.
  // A NUL inside the scancode gives sc 0, as does a scancode past 2^64, while a window number past
  // 2^64 drops its line.
  const Case cases[] = {
      {"binary junk", "head -c 300000 /dev/urandom\necho\necho '100 30 0 0'", {}},  // not UTF-8: reading stops
      {"junk text", "printf 'junk\\n\\001\\002\\n,,,\\n\\t\\n100 x\\n100 30 0 0\\n'", {key30}},
      {"NUL inside", "printf '100 3\\0000 0 0\\n100 30 0 0\\n'", {R"({"sc":0,"ext":false,"up":false})", key30}},
      {"line split across writes", "printf '100 3'; sleep 0.2; printf '0 0 0\\n'", {key30}},
      {"carriage returns", "printf '100 30 0 0\\r\\n100 31 0 0\\r\\n'", {key30, key31}},
      {"dies mid-line", "printf '100 30 0 0\\n100 31 0 0'; kill -9 $$", {key30}},
      {"ends mid-line", "printf '100 30 0 0\\n100 31 0 0'", {key30}},
      {"10 MB line", "head -c 10000000 /dev/zero | tr '\\000' 7\necho\necho '100 30 0 0'", {key30}},
      {"numbers past 2^64", "echo '100 99999999999999999999 1 1'\necho '184467440737095516160 30 0 0'",
       {R"({"sc":0,"ext":true,"up":true})"}},
      {"not UTF-8", "printf '#ok\\n\\377\\n100 30 0 0\\n'", {}},
  };
  // Each case gets a fresh recorder and one launch of the script, rewritten under the same name.
  for (const auto& c : cases) {
    HookRecorder recorder;
    auto program = write_script(dir_, "hook", c.body);
    supervise_kbd_hook(capture_, launch(program), recorder.sinks());
    std::vector<std::string> payloads;
    for (const auto& e : recorder.events()) {
      // Window 100 is the only one capturing, so every event must be labelled "v".
      EXPECT_EQ(e.label, "v") << c.name;
      payloads.push_back(e.payload);
    }
    EXPECT_EQ(payloads, c.payloads) << c.name;
    // Whatever the output, the supervisor reaches the normal end line of launch 1.
    EXPECT_EQ(recorder.log().back(), "키보드 도우미 종료 (1회째)") << c.name;
  }
}

TEST_F(Supervisor, KeepsUpWithAFloodingChild) {
  capture_.set_kbd_capture("v", 100, true);
  // yes repeats a valid key line as fast as it can write, until the stop kills it.
  auto program = write_script(dir_, "hook", "exec yes '100 30 0 0'");
  std::jthread supervisor([&](std::stop_token stop) {
    supervise_kbd_hook(capture_, launch(program), recorder_.sinks(), stop);
  });
  // A generous limit: the count is what matters, and sanitizer builds on a busy machine are slow.
  ASSERT_TRUE(recorder_.wait_for([](const auto&, const auto& events) { return events.size() >= 100000; },
                                 std::chrono::seconds(150)));
  // The stop has to end the hook even while lines keep arriving.
  supervisor.request_stop();
  supervisor.join();
  EXPECT_EQ(recorder_.log().back(), "키보드 도우미 종료 (1회째)");
}

}  // namespace
}  // namespace tamsvelo
