#pragma once
// A private X server for tests that need a desktop: each test fixture gets its own Xvfb, so tests
// never depend on (or disturb) a display of the machine.
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamsvelo::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size (24-bit) and waits until it accepts clients.
  Xvfb(int width = 1920, int height = 1080, const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // Points DISPLAY of this process at the server.
  void make_current() const;
  // Runs a shell command against this server; returns its exit status.
  int run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool xvfb_installed();

}  // namespace tamsvelo::testing
