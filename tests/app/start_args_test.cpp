/*
 * Checks that scan_start_args finds the exact switches --kbd-hook and --minimized at any position,
 * argv[0] included, and that collect_args turns argc entries of argv into strings in order.
 */
#include <gtest/gtest.h>

#include "app/start_args.hpp"

namespace tamsvelo {
namespace {

TEST(StartArgs, MatchesExactSwitchesAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool kbd_hook, minimized;
  } cases[] = {
      {{"/usr/bin/tamsvelo"}, false, false},
      {{"/usr/bin/tamsvelo", "--kbd-hook"}, true, false},
      {{"/usr/bin/tamsvelo", "--kbd-hook", "more", "args"}, true, false},
      {{"/usr/bin/tamsvelo", "x", "--minimized"}, false, true},
      {{"/usr/bin/tamsvelo", "--minimized", "--kbd-hook"}, true, true},
      {{"--kbd-hook"}, true, false},  // the program path counts too
      {{"/usr/bin/tamsvelo", "--kbd-hooks", "--KBD-HOOK", "-kbd-hook", "--kbd-hook "}, false, false},
      {{"/usr/bin/tamsvelo", "--minimized=1", "--Minimized", "minimized"}, false, false},
      {{}, false, false},
  };
  // Near-misses such as a suffix, different case, a single dash, a trailing space or an =value
  // form must not match, and an empty list sets neither flag.
  for (const auto& c : cases) {
    auto r = scan_start_args(c.args);
    EXPECT_EQ(r.kbd_hook, c.kbd_hook) << testing::PrintToString(c.args);
    EXPECT_EQ(r.minimized, c.minimized) << testing::PrintToString(c.args);
  }
}

TEST(StartArgs, CollectsArgvInOrder) {
  char a0[] = "prog", a1[] = "--minimized", a2[] = "";
  char* argv[] = {a0, a1, a2, nullptr};
  // The empty third argument must be kept as an empty string, not dropped.
  EXPECT_EQ(collect_args(3, argv), (std::vector<std::string>{"prog", "--minimized", ""}));
}

}  // namespace
}  // namespace tamsvelo
