// The keyboard-hook process fed bad input directly: it keeps working through junk, ends quietly
// (exit code 0) where it must, and ends with the program that started it.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "hook_harness.hpp"
#include "platform/linux/kbd/key_events.hpp"
#include "support/xvfb.hpp"
#include "x11_desk.hpp"

namespace tamsvelo {
namespace {

using namespace std::chrono_literals;
using testing::X11Desk;

// The hook started with its input and output on pipes this test holds.
class RawHook {
 public:
  explicit RawHook(std::vector<std::string> argv_text) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~RawHook() {
    close_input();
    close_output();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(input_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next line of its output, without the line end; empty at its end or after 20 s.
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{output_, POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  // Its exit code once it has ended by itself within `limit`; -1 when it was still running or
  // ended by a signal.
  int exit_code(std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

class HookProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    ::signal(SIGPIPE, SIG_IGN);  // writes to a hook that has ended fail instead
    xvfb_ = std::make_unique<testing::Xvfb>(640, 480);
    xvfb_->make_current();
    xvfb_children_ = testing::stray_children();
    desk_ = std::make_unique<X11Desk>();
    viewer_ = desk_->window();
    desk_->focus(viewer_);
  }
  void TearDown() override {
    ::unsetenv(x11::accept_xtest_test_variable);
    if (xvfb_) EXPECT_EQ(testing::stray_children(xvfb_children_), std::vector<pid_t>{});
  }

  std::unique_ptr<RawHook> start() {
    auto hook = std::make_unique<RawHook>(std::vector<std::string>{TAMSVELO_BIN, "--kbd-hook"});
    EXPECT_EQ(hook->read_line(), "#키보드 훅 설치(도우미): 성공");
    return hook;
  }
  // The hook still reads lines and acts on them: the watched viewer in front takes the keyboard,
  // the empty list frees it.
  void expect_working(RawHook& hook, const std::string& name) {
    ASSERT_TRUE(hook.write(std::to_string(viewer_) + "\n")) << name;
    EXPECT_TRUE(desk_->await_keyboard_taken(true)) << name;
    ASSERT_TRUE(hook.write("\n")) << name;
    EXPECT_TRUE(desk_->await_keyboard_taken(false)) << name;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::vector<pid_t> xvfb_children_;
  std::unique_ptr<X11Desk> desk_;
  xcb_window_t viewer_ = 0;
};

TEST_F(HookProcess, KeepsWorkingThroughJunk) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"control characters and NUL", std::string("\0\x01\x02\x1b[2J,\x7f\t,\r\n", 13)},
      {"a 10 MB line", std::string(10'000'000, '9') + "\n"},
      {"a 10 MB line without commas or digits", std::string(10'000'000, ',') + "\n"},
      {"numbers past 2^64", "18446744073709551616,340282366920938463463374607431768211456,-1\n"},
      {"text that is not a list", "hello, 세계, 🎹\n"},
      {"a line in pieces", "12,"},
  };
  auto hook = start();
  for (const auto& c : cases) {
    ASSERT_TRUE(hook->write(c.bytes)) << c.name;
    expect_working(*hook, c.name);
  }
  EXPECT_EQ(hook->exit_code(100ms), -1);  // still running
}

TEST_F(HookProcess, EndsQuietlyWithExitCodeZero) {
  {
    SCOPED_TRACE("its input closed");
    auto hook = start();
    hook->close_input();
    EXPECT_EQ(hook->exit_code(), 0);
  }
  {
    SCOPED_TRACE("a line that is not UTF-8");
    auto hook = start();
    expect_working(*hook, "before");
    ASSERT_TRUE(hook->write("1,\xff\xfe,2\n"));
    EXPECT_EQ(hook->exit_code(), 0);
    EXPECT_EQ(hook->read_line(), "");  // nothing more was written
  }
  {
    SCOPED_TRACE("its output closed when a key is to be reported");
    ::setenv(x11::accept_xtest_test_variable, "1", 1);
    auto hook = start();
    hook->close_output();
    ASSERT_TRUE(hook->write(std::to_string(viewer_) + "\n"));
    ASSERT_TRUE(desk_->await_keyboard_taken(true));
    desk_->type(30 + 8);
    EXPECT_EQ(hook->exit_code(), 0);
    EXPECT_TRUE(desk_->await_keyboard_taken(false));  // the grab went with it
  }
}

TEST_F(HookProcess, EndsWithTheProgramThatStartedIt) {
  // A shell stands in for the program: it starts the hook with an input this test keeps open,
  // reports its process id, and is then killed.
  auto parent = std::make_unique<RawHook>(std::vector<std::string>{
      // (A background job's input would be /dev/null without the detour through descriptor 3.)
      "/bin/sh", "-c", "exec 3<&0; \"$0\" --kbd-hook <&3 3<&- & echo $!; exec sleep 600 3<&-", TAMSVELO_BIN});
  std::string first = parent->read_line(), second = parent->read_line();
  if (first.starts_with("#")) std::swap(first, second);
  ASSERT_FALSE(first.empty());
  pid_t hook = std::stoi(first);
  EXPECT_EQ(second, "#키보드 훅 설치(도우미): 성공");
  ASSERT_TRUE(parent->write(std::to_string(viewer_) + "\n"));
  ASSERT_TRUE(desk_->await_keyboard_taken(true));

  ::kill(parent->pid(), SIGKILL);
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream stat("/proc/" + std::to_string(hook) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(desk_->await_keyboard_taken(false));
}

}  // namespace
}  // namespace tamsvelo
