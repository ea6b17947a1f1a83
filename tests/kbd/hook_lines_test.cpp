// Both line formats between the program and its keyboard-hook process.
#include <gtest/gtest.h>

#include "kbd/hook_lines.hpp"

namespace tamsvelo {
namespace {

using Handles = std::vector<std::uint64_t>;

// Each comma-separated piece is read on its own. It is kept only if, once blanks are trimmed, it
// is an optional single "+" followed by decimal digits that fit in 64 bits. Other pieces are
// dropped, and the kept ones stay in order.
TEST(HandleList, ReadsNumbersAndSkipsWhatIsNotOne) {
  struct Case {
    std::string line;
    Handles handles;
  };
  // Overflow drops only the piece that overflows, so "18446744073709551616,5" still yields {5}.
  // Control bytes such as \x01 are not trimmed as blanks.
  const Case cases[] = {
      {"12, +34,x,,56", {12, 34, 56}},
      {"", {}},
      {",,,", {}},
      {"7", {7}},
      {" \t 7 \t ", {7}},
      {"\xC2\xA0" "9\xE3\x80\x80", {9}},  // Unicode blanks (no-break space, ideographic space)
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616,5", {5}},                   // 2^64 does not fit
      {"99999999999999999999999999999999999,1", {1}},
      {"-1,+,++2,+-3,0x10,1e3,3.0,4 5,6", {6}},
      {"00012,+0", {12, 0}},
      {"5,5,5", {5, 5, 5}},                              // kept as sent, duplicates included
      {std::string("1\0002,3", 5), {3}},                 // a NUL inside a piece spoils it
      {"\x01\x7F,8", {8}},
  };
  // PrintToString makes lines holding NUL or non-ASCII bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_handle_list(c.line), c.handles) << testing::PrintToString(c.line);
}

TEST(HandleList, WrittenJoinedWithCommasWithoutBlanks) {
  EXPECT_EQ(handle_list_line({}), "");
  EXPECT_EQ(handle_list_line({100}), "100");
  EXPECT_EQ(handle_list_line({100, 200, 18446744073709551615ull}), "100,200,18446744073709551615");
  Handles round{4, 0, 77};
  // {4,0,77} is written as "4,0,77" and read back equal, so zero and order survive the round trip.
  EXPECT_EQ(parse_handle_list(handle_list_line(round)), round);
}

// Only a final "\n" is removed, together with a "\r" just before it.
TEST(HookLines, LineEndsAreStripped) {
  EXPECT_EQ(strip_line_end("1,2\n"), "1,2");
  EXPECT_EQ(strip_line_end("1,2\r\n"), "1,2");
  EXPECT_EQ(strip_line_end("1,2"), "1,2");
  EXPECT_EQ(strip_line_end("1,2\r"), "1,2\r");  // only before "\n"
  EXPECT_EQ(strip_line_end("\n"), "");
}

// Numbers are written at full width, up to 2^64−1 and 2^32−1, and each flag as 0 or 1.
TEST(KeyLine, FourDecimalFieldsSeparatedBySingleBlanks) {
  EXPECT_EQ(key_line({65552, 30, false, false}), "65552 30 0 0");
  EXPECT_EQ(key_line({65552, 30, false, true}), "65552 30 0 1");
  EXPECT_EQ(key_line({7, 29, true, false}), "7 29 1 0");
  EXPECT_EQ(key_line({18446744073709551615ull, 4294967295u, true, true}), "18446744073709551615 4294967295 1 1");
}

TEST(KeyLine, ReadBackAsTheSameKey) {
  for (KeyReport k : {KeyReport{65552, 30, false, false}, KeyReport{1, 91, true, true},
                      KeyReport{18446744073709551615ull, 4294967295u, false, true}})
    EXPECT_EQ(read_hook_line(key_line(k)), HookLine(k)) << key_line(k);
}

// Reading strips exactly the one leading "#" that writing added.
TEST(HookLines, InstallLogLine) {
  EXPECT_EQ(hook_install_line(true), "#키보드 훅 설치(도우미): 성공");
  EXPECT_EQ(hook_install_line(false), "#키보드 훅 설치(도우미): 실패");
  auto read = read_hook_line(hook_install_line(true));
  ASSERT_TRUE(std::holds_alternative<HookLogLine>(read));
  EXPECT_EQ(std::get<HookLogLine>(read).text, "키보드 훅 설치(도우미): 성공");
}

// A key needs exactly four whitespace-separated fields, and any other count is ignored. Within a
// key, an unreadable or overflowing number becomes 0, and a flag is set only by exactly "1".
TEST(HookLines, WhatTheProgramMakesOfALine) {
  struct Case {
    std::string line;
    HookLine expected;
  };
  const Case cases[] = {
      {"#hello there", HookLogLine{"hello there"}},
      {"#", HookLogLine{""}},
      {"##x", HookLogLine{"#x"}},
      {" #x", HookIgnored{}},  // only a line that starts with "#"
      {"65552 30 0 0", KeyReport{65552, 30, false, false}},
      {"65552\t30  1\t1", KeyReport{65552, 30, true, true}},  // any run of white space separates
      {"  65552 30 0 1  ", KeyReport{65552, 30, false, true}},
      {"+5 +6 1 0", KeyReport{5, 6, true, false}},
      {"65552 30 0", HookIgnored{}},
      {"65552 30 0 0 0", HookIgnored{}},
      {"", HookIgnored{}},
      {"a b c d", KeyReport{0, 0, false, false}},  // unreadable numbers count as 0
      {"1 2 true true", KeyReport{1, 2, false, false}},  // only "1" sets a flag
      {"1 2 01 +1", KeyReport{1, 2, false, false}},
      {"18446744073709551616 4294967296 1 1", KeyReport{0, 0, true, true}},  // past the types
      {"-1 -30 1 0", KeyReport{0, 0, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hook_line(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace tamsvelo
