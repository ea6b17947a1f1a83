// The capture list by label and native window, and what reaches the hook's input.
#include <gtest/gtest.h>

#include "kbd/capture_list.hpp"

namespace tamsvelo {
namespace {

struct Pipe {
  std::vector<std::string> lines;
  bool open = true;
  bool refuse = false;
};

class RecordingInput : public HookInput {
 public:
  explicit RecordingInput(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~RecordingInput() override { pipe_->open = false; }
  bool write_line(std::string_view line) override {
    if (pipe_->refuse) return false;
    pipe_->lines.emplace_back(line);
    return true;
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

struct Fixture {
  std::vector<std::string> log;
  KbdCapture capture{[this](std::string_view line) { log.emplace_back(line); }};
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  Fixture() { capture.attach_hook(std::make_unique<RecordingInput>(pipe)); }
};

TEST(KbdCapture, EveryChangeSendsTheWholeList) {
  Fixture f;
  f.capture.set_kbd_capture("a", 100, true);
  f.capture.set_kbd_capture("b", 200, true);
  f.capture.set_kbd_capture("a", std::nullopt, false);
  f.capture.set_kbd_capture("b", 200, false);
  ASSERT_EQ(f.pipe->lines.size(), 5u);
  EXPECT_EQ(f.pipe->lines[0], "");  // the list at attach
  EXPECT_EQ(f.pipe->lines[1], "100");
  EXPECT_TRUE(f.pipe->lines[2] == "100,200" || f.pipe->lines[2] == "200,100") << f.pipe->lines[2];
  EXPECT_EQ(f.pipe->lines[3], "200");
  EXPECT_EQ(f.pipe->lines[4], "");
}

TEST(KbdCapture, OnWithoutHandleRemovesAndOnAgainReplaces) {
  Fixture f;
  f.capture.set_kbd_capture("view-1", 100, true);
  f.capture.set_kbd_capture("view-1", 300, true);
  EXPECT_EQ(f.capture.capture_list_line(), "300");
  EXPECT_EQ(f.capture.label_of(300), "view-1");
  EXPECT_EQ(f.capture.label_of(100), std::nullopt);
  f.capture.set_kbd_capture("view-1", std::nullopt, true);
  EXPECT_EQ(f.capture.capture_list_line(), "");
  EXPECT_EQ(f.capture.label_of(300), std::nullopt);
  f.capture.set_kbd_capture("never-there", std::nullopt, false);  // nothing to remove, still sent
  EXPECT_EQ(f.pipe->lines, (std::vector<std::string>{"", "100", "300", "", ""}));
}

TEST(KbdCapture, LogLines) {
  Fixture f;
  f.capture.set_kbd_capture("view-1", 100, true);
  f.capture.set_kbd_capture("view-1", std::nullopt, false);
  f.capture.set_kbd_capture("main", 18446744073709551615ull, false);
  EXPECT_EQ(f.log, (std::vector<std::string>{"키보드 가로채기 view-1: true (창 Some(100))",
                                             "키보드 가로채기 view-1: false (창 None)",
                                             "키보드 가로채기 main: false (창 Some(18446744073709551615))"}));
}

TEST(KbdCapture, WithoutHookOrLogTheListIsStillKept) {
  KbdCapture capture;  // before the setup hook: no log; no hook running
  capture.set_kbd_capture("a", 1, true);
  EXPECT_EQ(capture.capture_list_line(), "1");
  auto pipe = std::make_shared<Pipe>();
  capture.attach_hook(std::make_unique<RecordingInput>(pipe));
  EXPECT_EQ(pipe->lines, std::vector<std::string>{"1"});  // a new hook learns the list at once
}

TEST(KbdCapture, SameHandleUnderTwoLabelsFindsOne) {
  KbdCapture capture;
  capture.set_kbd_capture("a", 5, true);
  capture.set_kbd_capture("b", 5, true);
  auto label = capture.label_of(5);
  ASSERT_TRUE(label);
  EXPECT_TRUE(*label == "a" || *label == "b");
  EXPECT_EQ(capture.capture_list_line(), "5,5");
}

TEST(KbdCapture, HookThatStopsTakingLinesIsLetGo) {
  Fixture f;
  f.capture.set_kbd_capture("a", 1, true);
  f.pipe->refuse = true;
  f.capture.set_kbd_capture("b", 2, true);
  EXPECT_FALSE(f.pipe->open);  // its input closed: it ends and the next one gets the whole list
  f.capture.set_kbd_capture("c", 3, true);
  EXPECT_EQ(f.pipe->lines, (std::vector<std::string>{"", "1"}));

  auto next = std::make_shared<Pipe>();
  f.capture.attach_hook(std::make_unique<RecordingInput>(next));
  EXPECT_EQ(next->lines, std::vector<std::string>{"1,2,3"});
}

TEST(KbdCapture, NewHookReplacesAndDetachCloses) {
  Fixture f;
  auto second = std::make_shared<Pipe>();
  f.capture.attach_hook(std::make_unique<RecordingInput>(second));
  EXPECT_FALSE(f.pipe->open);
  f.capture.detach_hook();
  EXPECT_FALSE(second->open);
  f.capture.set_kbd_capture("a", 1, true);  // goes nowhere
  EXPECT_EQ(second->lines, std::vector<std::string>{""});
}

}  // namespace
}  // namespace tamsvelo
