#include "platform/linux/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "build_settings.hpp"
#include "core/opener_scope.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace tamsvelo::platform {
namespace fs = std::filesystem;

std::optional<fs::path> self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Once an update has been renamed over the file, the kernel names the old one "(deleted)"; the
  // path itself holds the new program, which is what a restart or start at logon wants.
  constexpr std::string_view deleted = " (deleted)";
  std::string s = p.string();
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return fs::path(s);
}

Status spawn_detached(const fs::path& exe, const std::vector<std::string>& args, const std::string& cwd) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::string path = exe.string();
  std::vector<std::string> owned(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv{path.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir = cwd;
  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    ::setsid();
    ::close_range(3, ~0U, 0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      // Stay where we are; the program does not depend on its directory.
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // Reaped when it ends, should this process still be here then.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::optional<fs::path> autostart_entry_path() {
  auto dir = roaming_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "autostart" / (std::string(build::app_id) + ".desktop");
}

std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // field codes are escaped by doubling
    out += c;
  }
  out += '"';
  // The Exec value is itself a string value, whose backslashes are escaped once more.
  std::string value;
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string autostart_entry_text(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tamsvelo\n"
         "Comment=Tamsvelo 원격 데스크톱\n"
         "Exec=" + exec_quote(exe.string()) + " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status set_autostart_entry(bool enabled, const fs::path& exe) {
  auto path = autostart_entry_path();
  if (!path) return fail("자동 시작 폴더를 찾을 수 없습니다");
  std::error_code ec;
  if (!enabled) {
    if (!fs::remove(*path, ec) && ec) return fail(os_error_text(ec.value()));
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  fs::path tmp = *path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return fail(os_error_text(errno));
    f << autostart_entry_text(exe);
    f.flush();
    if (!f) return fail(os_error_text(errno));
  }
  fs::rename(tmp, *path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(os_error_text(ec.value()));
  }
  return {};
}

Result<bool> autostart_entry_enabled() {
  auto path = autostart_entry_path();
  if (!path) return fail("자동 시작 폴더를 찾을 수 없습니다");
  std::error_code ec;
  bool present = fs::is_regular_file(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec.value()));
  return present;
}

namespace {

// Hands `target` to xdg-open and waits a while for its verdict.
Status run_desktop_opener(std::string target) {
  char prog[] = "xdg-open";
  char* argv[] = {prog, target.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return fail("xdg-open: " + os_error_text(rc));
  // xdg-open fails within moments when there is no browser or handler; when it hands the URL on
  // it usually ends as quickly, but may also stay with a browser it started. Its verdict is
  // awaited for a short while, then it is left to run (and reaped when it ends).
  const auto deadline = std::chrono::steady_clock::now() + opener_verdict_wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return fail("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
      return fail("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (r < 0 && errno != EINTR) return {};  // not ours to wait for any more: nothing to tell
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Through xdg-open.
Status open_url_with_desktop(std::string_view url) {
  if (!opener_allows(url)) return fail("열 수 없는 주소입니다: " + std::string(url));
  return run_desktop_opener(std::string(url));
}

std::string forwarding_page(std::string_view url) {
  const std::string a = html_attribute(url);
  return "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
         "<meta http-equiv=refresh content=\"0;url=" + a + "\"><title>Tamsvelo</title><a href=\"" + a +
         "\">Tamsvelo 로그인</a>\n";
}

std::string file_url(const fs::path& file) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : file.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) out += static_cast<char>(c);
    else out += '%', out += hex[c >> 4], out += hex[c & 15];
  }
  return out;
}

Status open_url_privately(std::string_view url) {
  // The address is not repeated in a failure text: it carries the secret.
  if (!opener_allows(url)) return fail("열 수 없는 주소입니다");
  if (auto dir = private_runtime_dir()) {
    const fs::path page = *dir / (std::string(build::app_id) + "-sign-in.html");
    if (replace_file(page, forwarding_page(url))) return run_desktop_opener(file_url(page));
  }
  // No private folder for the page: the address itself, as the only way left to open it.
  return run_desktop_opener(std::string(url));
}

namespace {

// Ours and no one else's: a real folder (not a link), owned by this user, with no access for group
// or others.
bool private_folder(const fs::path& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::vector<fs::path> private_folder_candidates() {
  std::vector<fs::path> out;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') out.emplace_back(r);
  std::error_code ec;
  if (auto tmp = fs::temp_directory_path(ec); !ec)
    out.push_back(tmp / (std::string(build::app_id) + "-" + std::to_string(::getuid())));
  // Where the temp folder's name is taken by someone else: one in the user's own data folder.
  if (auto data = local_data_dir()) out.push_back(*data / std::string(build::app_id) / "run");
  return out;
}

std::optional<fs::path> private_runtime_dir() {
  for (const auto& dir : private_folder_candidates()) {
    if (!private_folder(dir)) {
      // Ours to make where it is missing; a folder found there must pass as it is.
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      ::mkdir(dir.c_str(), 0700);
    }
    if (private_folder(dir)) return dir;
  }
  return std::nullopt;
}

std::optional<fs::path> instance_socket_path() {
  auto dir = private_runtime_dir();
  if (!dir) return std::nullopt;
  fs::path socket = *dir / (std::string(build::app_id) + ".sock");
  if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return socket;
}

bool hand_over_to_running_instance(const fs::path& socket, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // Someone is listening: hand over and wait (briefly) for the acknowledgement.
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
  }
  char ack[8];
  ssize_t got = ::recv(fd, ack, sizeof ack, 0);
  ::close(fd);
  // An instance that accepted the connection is running, even when it was too slow to answer.
  (void)got;
  return true;
}

}  // namespace tamsvelo::platform
