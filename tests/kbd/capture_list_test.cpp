// The capture list by label and native window, and what reaches the hook's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "kbd/capture_list.hpp"

namespace tamsvelo {
namespace {

// What reached the hook's input. `room`: how many more bytes the pipe takes (none: unlimited).
struct Pipe {
  std::string bytes;
  bool open = true;
  std::optional<std::size_t> room;
  // The whole lines read so far, without their "\n".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(bytes.substr(start, end - start));
    return out;
  }
};

class RecordingInput : public HookInput {
 public:
  explicit RecordingInput(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~RecordingInput() override { pipe_->open = false; }
  std::size_t write(std::string_view bytes) override {
    std::size_t n = pipe_->room ? std::min(*pipe_->room, bytes.size()) : bytes.size();
    if (pipe_->room) *pipe_->room -= n;
    pipe_->bytes.append(bytes.substr(0, n));
    return n;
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
  ASSERT_EQ(f.pipe->lines().size(), 5u);
  EXPECT_EQ(f.pipe->lines()[0], "");  // the list at attach
  EXPECT_EQ(f.pipe->lines()[1], "100");
  EXPECT_TRUE(f.pipe->lines()[2] == "100,200" || f.pipe->lines()[2] == "200,100") << f.pipe->lines()[2];
  EXPECT_EQ(f.pipe->lines()[3], "200");
  EXPECT_EQ(f.pipe->lines()[4], "");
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
  EXPECT_EQ(f.pipe->lines(), (std::vector<std::string>{"", "100", "300", "", ""}));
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
  EXPECT_EQ(pipe->lines(), std::vector<std::string>{"1"});  // a new hook learns the list at once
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

TEST(KbdCapture, LinesReachTheHookWholeAndItsPipeStaysOpen) {
  // Each row: the pipe's room when a change is sent, then what the hook has read.
  struct Step {
    std::optional<std::size_t> room;
    std::string bytes;
  };
  const std::vector<std::vector<Step>> cases = {
      // full: the line is not begun; the next change sends the whole list
      {{0, "\n1\n"}, {std::nullopt, "\n1\n1,2,3\n"}},
      // cut: the rest goes out before the next line
      {{3, "\n1\n1,2"}, {std::nullopt, "\n1\n1,2\n1,2,3\n"}},
      // cut, and at the next change the rest only partly taken: that change's line is not begun
      {{1, "\n1\n1"}, {1, "\n1\n1,"}, {std::nullopt, "\n1\n1,2\n1,2,3,4\n"}},
      // cut, and at the next change the rest fills the pipe: that change's line is not begun
      {{3, "\n1\n1,2"}, {1, "\n1\n1,2\n"}, {std::nullopt, "\n1\n1,2\n1,2,3,4\n"}},
  };
  for (const auto& steps : cases) {
    Fixture f;
    f.capture.set_kbd_capture("a", 1, true);
    int next = 2;
    for (const Step& step : steps) {
      f.pipe->room = step.room;
      f.capture.set_kbd_capture(std::string(1, char('a' + next - 1)), next, true);
      ++next;
      EXPECT_EQ(f.pipe->bytes, step.bytes);
    }
    EXPECT_TRUE(f.pipe->open);  // a hook is never ended for a line it did not take
  }

  // A new hook starts with the whole list, whatever its predecessor left unfinished.
  Fixture f;
  f.pipe->room = 1;
  f.capture.set_kbd_capture("a", 100, true);
  auto next = std::make_shared<Pipe>();
  f.capture.attach_hook(std::make_unique<RecordingInput>(next));
  EXPECT_EQ(next->bytes, "100\n");
}

TEST(KbdCapture, NewHookReplacesAndDetachCloses) {
  Fixture f;
  auto second = std::make_shared<Pipe>();
  f.capture.attach_hook(std::make_unique<RecordingInput>(second));
  EXPECT_FALSE(f.pipe->open);
  f.capture.detach_hook();
  EXPECT_FALSE(second->open);
  f.capture.set_kbd_capture("a", 1, true);  // goes nowhere
  EXPECT_EQ(second->lines(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace tamsvelo
