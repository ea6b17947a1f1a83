// Runs the shell's end-to-end checks (tests/shell/*.test.mjs) against the built program on a
// private X server.
#include <gtest/gtest.h>

#include "support/xvfb.hpp"

namespace tamsvelo::testing {
namespace {

// Runs one node test file of this folder against the program on its own private X server.
int run_node_tests(const char* file) {
  Xvfb x(1600, 1000);
  // One command, so the DISPLAY that run() puts in front reaches node.
  std::string cmd = std::string("env -C '") + TAMSVELO_SHELL_TESTS + "' TAMSVELO_BIN='" + TAMSVELO_BIN +
                    "' TAMSVELO_TEST_SERVICE='" + TAMSVELO_TEST_SERVICE + "' TAMSVELO_DEFAULT_SERVER='" +
                    TAMSVELO_DEFAULT_SERVER + "' node --test --test-concurrency=1 " + file;
  return x.run(cmd);
}

TEST(ShellEndToEnd, PagesCommandsWindowsAndInstances) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
  EXPECT_EQ(run_node_tests("e2e.test.mjs"), 0);
}

TEST(ShellEndToEnd, MainWindowSignInDevicesSignOut) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
  EXPECT_EQ(run_node_tests("main_window.test.mjs"), 0);
}

}  // namespace
}  // namespace tamsvelo::testing
