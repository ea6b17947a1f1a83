/*
 * Runs Xvfb as a child process and learns its display from the number the server writes to the
 * pipe it is given through -displayfd. The destructor sends SIGTERM and reaps the child.
 * make_current and run both use the display text kept here.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tamsvelo::testing {

bool xvfb_installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra_args) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends at exec; only the copy made with dup2 on fd 3 survives, since
  // dup2 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], 3);  // -displayfd writes the chosen display number here
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", geometry,
                                     "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  // The parent has closed its write end, so if Xvfb exits without writing, read returns 0 and the
  // loop ends with an empty number.
  while (true) {
    ssize_t r = ::read(fds[0], &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  // A line reading 99 gives :99.
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::make_current() const { ::setenv("DISPLAY", display_.c_str(), 1); }

int Xvfb::run(const std::string& command) const {
  std::string full = "DISPLAY=" + display_ + " " + command;
  int status = std::system(full.c_str());
  // A child ended by a signal answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tamsvelo::testing
