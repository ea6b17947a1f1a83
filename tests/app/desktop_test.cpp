/*
 * Exercises the Linux desktop helpers from the outside: the autostart entry written under
 * XDG_CONFIG_HOME, quoting of its Exec line, the URL opener that runs whatever xdg-open comes
 * first on PATH, the choice of folder for the single-instance socket, and the hand-over of
 * arguments to an instance already listening on that socket. Each test points the environment
 * variables those helpers read at a per-test TempDir through EnvVar. The EnvVar must therefore be
 * created before the call and stay alive until the call returns.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/start_args.hpp"
#include "build_settings.hpp"
#include "platform/linux/desktop.hpp"
#include "support/temp_dir.hpp"

namespace tamsvelo::platform {
namespace {
namespace fs = std::filesystem;

// Points an environment variable elsewhere for one test.
class EnvVar {
 public:
  // Saves any current value before overwriting it, so the destructor can put it back; the third
  // setenv argument of 1 replaces an existing value.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the earlier state exactly: a variable that was absent is removed again rather than
  // left set.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Keeps the caller's pointer rather than a copy, so the name must outlive the object; every use
  // here passes a string literal.
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

TEST(Autostart, EntryComesAndGoes) {
  testing::TempDir dir;
  // Keeps the test out of the user's real autostart folder; the entry is expected in the autostart
  // subfolder of this path.
  EnvVar cfg("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(autostart_entry_enabled().value(), false);
  // The space in the path checks that the Exec line quotes it, and the entry must put --minimized
  // after the quoted path.
  ASSERT_TRUE(set_autostart_entry(true, "/opt/Tams velo/tamsvelo").ok());
  EXPECT_EQ(autostart_entry_enabled().value(), true);
  auto path = autostart_entry_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir.path() / "autostart");
  std::string text = testing::read_file(*path);
  // Including the trailing newline in the search shows that --minimized ends the Exec line.
  EXPECT_NE(text.find("Exec=\"/opt/Tams velo/tamsvelo\" --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(set_autostart_entry(true, "/usr/bin/tamsvelo").ok());  // replaced, not doubled
  EXPECT_NE(testing::read_file(*path).find("Exec=\"/usr/bin/tamsvelo\" --minimized"), std::string::npos);
  ASSERT_TRUE(set_autostart_entry(false, "/usr/bin/tamsvelo").ok());
  EXPECT_EQ(autostart_entry_enabled().value(), false);
  EXPECT_TRUE(set_autostart_entry(false, "/usr/bin/tamsvelo").ok());  // already off
}

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/tamsvelo", R"("/usr/bin/tamsvelo")"},
      {"/a b/c", R"("/a b/c")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/50%/x", R"("/50%%/x")"},
  };
  // Each case shows both escape layers: the path is wrapped in double quotes, a quote, dollar sign
  // or backquote gets two backslashes in front, a backslash becomes four, and a percent sign is
  // doubled, so /50%/x gives "/50%%/x".
  for (const auto& c : cases) EXPECT_EQ(exec_quote(c.in), c.out) << c.in;
}

TEST(Opener, RefusesOtherSchemesBeforeStartingAnything) {
  // These run with the real PATH, so each refusal must happen before any xdg-open is started, and
  // the error text must contain the refused URL.
  for (auto url : {"file:///etc/passwd", "javascript:1", "tamsvelo://app/index.html", ""}) {
    auto s = open_url_with_desktop(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_NE(s.error().find(url), std::string::npos);
  }
}

// A stand-in xdg-open, alone on PATH.
std::string fake_opener(const testing::TempDir& dir, const std::string& body) {
  // Uses its own bin folder so PATH can name that folder alone, and no system xdg-open can be
  // found first.
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  testing::write_file(bin / "xdg-open", "#!/bin/sh\n" + body + "\n");
  // owner_all gives the owner execute permission, which running the script through its #!/bin/sh
  // line needs.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Returns the folder rather than the script because callers put it on PATH; each call rewrites
  // the same script, so each block runs only its own body.
  return bin.string();
}

TEST(Opener, ReportsWhatXdgOpenReports) {
  testing::TempDir dir;
  const std::string url = "https://example.com/login?x=1";
  {
    // This folder is never created, so starting xdg-open fails with ENOENT, which is reported as
    // os error 2.
    EnvVar path("PATH", (dir.path() / "empty").string());
    auto s = open_url_with_desktop(url);
    ASSERT_FALSE(s.ok()) << "no xdg-open at all";
    EXPECT_NE(s.error().find("(os error 2)"), std::string::npos) << s.error();
  }
  {
    // Only the exit status reaches the error; the exact match shows that the stderr text is not
    // included.
    EnvVar path("PATH", fake_opener(dir, "echo 'xdg-open: no method available' >&2; exit 3"));
    auto s = open_url_with_desktop(url);
    ASSERT_FALSE(s.ok()) << "no browser or handler";
    EXPECT_EQ(s.error(), "xdg-open exited with status 3");
  }
  {
    // The script kills its own shell with SIGKILL, so the opener sees a death by signal rather
    // than an exit code.
    EnvVar path("PATH", fake_opener(dir, "kill -9 $$"));
    auto s = open_url_with_desktop(url);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "xdg-open ended by signal 9");
  }
  {
    auto got = dir.path() / "opened";
    // printf %s writes the first argument with no newline, so an exact match shows the URL reached
    // xdg-open as one argument with its query string intact.
    EnvVar path("PATH", fake_opener(dir, "printf %s \"$1\" > '" + got.string() + "'"));
    auto s = open_url_with_desktop(url);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(testing::read_file(got), url);
  }
}

TEST(Opener, AnOpenerThatStaysWithItsBrowserIsNotAFailure) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "pid";
  // exec keeps the process id, so the pid written is the one of the long-running sleep.
  EnvVar path("PATH", fake_opener(dir, "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 60"));
  auto started = std::chrono::steady_clock::now();
  auto s = open_url_with_desktop("https://example.com/");
  EXPECT_TRUE(s.ok()) << s.error();
  // A still-running opener counts as success only after opener_verdict_wait has passed, so the
  // call takes at least that long but well under the 60-second sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - started, opener_verdict_wait);
  // The pid is killed so the sleep does not outlive the test by a minute.
  pid_t pid = std::stoi(testing::read_file(pid_file));
  ::kill(pid, SIGKILL);  // reaped by the opener's own waiter
}

TEST(SingleInstance, SocketLivesInThePrivateRuntimeDir) {
  testing::TempDir dir;
  {
    // An absolute runtime folder is used as-is: the socket file sits directly inside it.
    EnvVar run("XDG_RUNTIME_DIR", dir.path().string());
    auto p = instance_socket_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), dir.path());
  }
  {
    EnvVar run("XDG_RUNTIME_DIR", "relative/path");  // not usable: falls back to a 0700 folder
    auto p = instance_socket_path();
    ASSERT_TRUE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p->parent_path().c_str(), &st), 0);
    // The fallback folder must have exactly owner-only permission bits and belong to the current
    // user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
}

// A folder that is not ours alone is never used: the next place is, and never none.
TEST(SingleInstance, OnlyAPrivateFolderHoldsTheSocket) {
  testing::TempDir dir;
  const fs::path open_dir = dir.path() / "open", link = dir.path() / "link", tmp = dir.path() / "tmp",
                 data = dir.path() / "data", own = dir.path() / "own";
  // own is made 0700 and is the only private candidate; open_dir is 0755, so others may enter it;
  // link is a symlink to own and is refused even though its target is private.
  fs::create_directories(own);
  ::chmod(own.c_str(), 0700);
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  fs::create_directory_symlink(own, link);
  fs::create_directories(tmp);
  EnvVar tmpdir("TMPDIR", tmp.string());
  EnvVar xdg_data("XDG_DATA_HOME", data.string());
  // The first fallback is named app_id, a dash and the numeric uid under TMPDIR; for uid 1000 that
  // is <app_id>-1000.
  const fs::path tmp_folder = tmp / (std::string(build::app_id) + "-" + std::to_string(::getuid()));
  // The last fallback is a run folder under XDG_DATA_HOME/app_id.
  const fs::path data_folder = data / std::string(build::app_id) / "run";

  // The runtime folder when it is private; a link to one or a folder others may enter is not.
  for (const auto& [runtime, expected] : std::vector<std::pair<fs::path, fs::path>>{
           {own, own}, {open_dir, tmp_folder}, {link, tmp_folder}, {"relative/path", tmp_folder}}) {
    SCOPED_TRACE(runtime.string());
    EnvVar run("XDG_RUNTIME_DIR", runtime.string());
    auto p = instance_socket_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), expected);
  }
  // The temp folder's name taken by a folder that is not private (or by a link): the data folder.
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "open folder");
    // Clears whatever the first loop or the previous iteration left at that name before putting
    // something unsuitable there.
    fs::remove_all(tmp_folder);
    // Both a link to a private folder and a 0777 folder at the temp name must be passed over in
    // favour of the data folder.
    if (as_link) fs::create_directory_symlink(own, tmp_folder);
    else fs::create_directories(tmp_folder), ::chmod(tmp_folder.c_str(), 0777);
    EnvVar run("XDG_RUNTIME_DIR", open_dir.string());
    auto p = instance_socket_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), data_folder);
    struct stat st {};
    // lstat rather than stat, so a link at the data folder's place would not pass for a private
    // folder.
    ASSERT_EQ(::lstat(data_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(SingleInstance, HandsOverArgumentsAndDirectory) {
  testing::TempDir dir;
  auto path = dir.path() / "i.sock";
  // No socket file exists yet at this path, so the hand-over must report false.
  EXPECT_FALSE(hand_over_to_running_instance(path, "x\n"));  // nobody listens

  // A minimal listener on the same path accepts one connection, reads up to the first newline,
  // then answers ok\n.
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::string received;
  std::thread t([&] {
    int c = ::accept(server, nullptr, nullptr);
    char buf[4096];
    // Reading stops at the first newline, so the message built by instance_message must end with
    // one and contain none before.
    while (received.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, "ok\n", 3);
    ::close(c);
  });
  // The non-ASCII argument checks that text outside ASCII comes through the JSON unchanged.
  std::vector<std::string> args{"/usr/bin/tamsvelo", "--minimized", "한글 인수"};
  EXPECT_TRUE(hand_over_to_running_instance(path, instance_message(args, "/home/u")));
  // Joining before parsing ensures the listener thread has finished writing received.
  t.join();
  ::close(server);
  auto msg = nlohmann::json::parse(received);
  EXPECT_EQ(msg["args"], args);
  EXPECT_EQ(msg["cwd"], "/home/u");
}

}  // namespace
}  // namespace tamsvelo::platform
