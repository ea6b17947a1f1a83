// Runs the shell's end-to-end checks (tests/shell/e2e.test.mjs) against the built program on a
// private X server.
#include <gtest/gtest.h>

#include "support/xvfb.hpp"

namespace tamsvelo::testing {
namespace {

TEST(ShellEndToEnd, PagesCommandsWindowsAndInstances) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x(1600, 1000);
  // One command, so the DISPLAY that run() puts in front reaches node.
  std::string cmd = std::string("env -C '") + TAMSVELO_SHELL_TESTS + "' TAMSVELO_BIN='" + TAMSVELO_BIN +
                    "' TAMSVELO_TEST_SERVICE='" + TAMSVELO_TEST_SERVICE + "' node --test --test-concurrency=1 e2e.test.mjs";
  EXPECT_EQ(x.run(cmd), 0);
}

}  // namespace
}  // namespace tamsvelo::testing
