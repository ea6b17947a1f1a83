#include "stream/input/control_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/async_queue.hpp"
#include "scripted_channel.hpp"

namespace tamsvelo {
namespace {

using testing::ScriptedChannel;
using testing::text;

class RecordingInjector : public InputInjector {
 public:
  void inject(const InputAction& action) override { actions.push_back(action); }
  std::vector<InputAction> actions;
};

struct Harness {
  std::shared_ptr<ScriptedChannel> channel;
  StopFlag stop = make_stop_flag();
  MonitorChoice choice = make_monitor_choice();
  std::shared_ptr<CaptureGeometry> geometry = std::make_shared<CaptureGeometry>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::vector<MonitorInfo> monitors;

  // What the messages injected, before the task's end released what they left held.
  std::vector<InputAction> during_script;

  void run(std::vector<ScriptedChannel::Step> steps) {
    steps.push_back(std::function<void()>([this] { during_script = injector->actions; }));
    channel = std::make_shared<ScriptedChannel>(std::move(steps));
    testing::run_task(control_channel_task(channel, stop, choice, geometry,
                                           ControlChannelDeps{injector, [this] { return monitors; }}));
  }
};

// The desktop monitor at (1920, 0), 1920 x 1080.
constexpr GeometryRect second_monitor{true, 1920, 0, 1920, 1080};

struct InputCase {
  const char* name;
  std::string payload;
  std::vector<InputAction> expected;
};

TEST(ControlChannel, InputMessagesBecomeActions) {
  const std::vector<InputCase> cases = {
      {"mm centre", R"({"t":"mm","x":0.5,"y":0.5})", {PointerMove{2879.5, 539.5}}},
      {"mm right edge", R"({"t":"mm","x":1,"y":0})", {PointerMove{3839, 0}}},
      {"mm clamped", R"({"t":"mm","x":-3,"y":7})", {PointerMove{1920, 1079}}},
      {"mm without x", R"({"t":"mm","y":1})", {PointerMove{1920, 1079}}},
      {"mm non-number x", R"({"t":"mm","x":"0.5","y":true})", {PointerMove{1920, 0}}},
      {"mm integer members", R"({"y":1,"x":1,"t":"mm"})", {PointerMove{3839, 1079}}},
      {"md middle", R"({"t":"md","b":1})", {ButtonAction{MouseButton::middle, true}}},
      {"md right", R"({"t":"md","b":2})", {ButtonAction{MouseButton::right, true}}},
      {"mu left", R"({"t":"mu","b":0})", {ButtonAction{MouseButton::left, false}}},
      {"md b 3", R"({"t":"md","b":3})", {}},
      {"md b -1", R"({"t":"md","b":-1})", {}},
      {"md b huge", R"({"t":"md","b":18446744073709551615})", {ButtonAction{MouseButton::left, true}}},
      {"md b missing", R"({"t":"md"})", {ButtonAction{MouseButton::left, true}}},
      {"md b 1.5", R"({"t":"md","b":1.5})", {ButtonAction{MouseButton::left, true}}},
      {"md b text", R"({"t":"md","b":"1"})", {ButtonAction{MouseButton::left, true}}},
      {"wh down", R"({"t":"wh","dy":100,"dx":0})", {WheelAction{false, -120}}},
      {"wh both", R"({"t":"wh","dy":-100,"dx":50})", {WheelAction{false, 120}, WheelAction{true, 60}}},
      {"wh tiny", R"({"t":"wh","dy":0.5})", {WheelAction{false, 0}}},
      {"wh none", R"({"t":"wh"})", {}},
      {"wh huge", R"({"t":"wh","dx":1e300})", {WheelAction{true, 2147483647}}},
      {"sk 65536", R"({"t":"sk","sc":65536})", {}},
      {"sk 65565 keeps low bits", R"({"t":"sk","sc":65565})", {KeyAction{29, false, false}}},
      {"sk ext up", R"({"t":"sk","sc":29,"ext":true,"up":true})", {KeyAction{29, true, true}}},
      {"sk non-boolean flags", R"({"t":"sk","sc":29,"ext":1,"up":"true"})", {KeyAction{29, false, false}}},
      {"sk negative", R"({"t":"sk","sc":-29})", {}},
      {"sk fractional", R"({"t":"sk","sc":29.0})", {}},
      {"sk missing", R"({"t":"sk"})", {}},
      {"kd KeyA", R"({"t":"kd","c":"KeyA"})", {KeyAction{0x1E, false, false}}},
      {"ku ArrowUp", R"({"t":"ku","c":"ArrowUp"})", {KeyAction{0x48, true, true}}},
      {"kd Pause", R"({"t":"kd","c":"Pause"})", {}},
      {"kd no code", R"({"t":"kd"})", {}},
      {"kd code not text", R"({"t":"kd","c":30})", {}},
      {"unknown kind", R"({"t":"zz","x":1})", {}},
      {"three letters", R"({"t":"mmm","x":1})", {}},
      {"t not text", R"({"t":1})", {}},
      {"no t", R"({"x":1})", {}},
      {"not JSON", "mm 0.5 0.5", {}},
      {"JSON array", R"(["t","mm"])", {}},
      {"JSON text", R"("mm")", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.geometry->set(second_monitor);
    h.run({text(c.payload)});
    EXPECT_EQ(h.during_script, c.expected);
    EXPECT_TRUE(h.channel->sent.empty());
    // Whatever the message pressed is released when the task ends, and nothing else happens then.
    std::vector<InputAction> released;
    for (const auto& a : c.expected) {
      if (auto* k = std::get_if<KeyAction>(&a); k && !k->up) released.push_back(KeyAction{k->scan, k->extended, true});
      if (auto* b = std::get_if<ButtonAction>(&a); b && b->down) released.push_back(ButtonAction{b->button, false});
    }
    EXPECT_EQ(std::vector<InputAction>(h.injector->actions.begin() + static_cast<long>(h.during_script.size()),
                                       h.injector->actions.end()),
              released);
  }
}

TEST(ControlChannel, BinaryPayloadsAreReadLikeText) {
  Harness h;
  h.geometry->set(second_monitor);
  h.run({DataChannelMessage{R"({"t":"kd","c":"KeyA"})", true}});
  EXPECT_EQ(h.during_script, (std::vector<InputAction>{KeyAction{0x1E, false, false}}));
}

TEST(ControlChannel, NothingInjectedWhileGeometryInactiveButMonIsAnswered) {
  Harness h;
  h.run({
      text(R"({"t":"mm","x":0.5,"y":0.5})"),
      text(R"({"t":"md","b":0})"),
      text(R"({"t":"kd","c":"KeyA"})"),
      text(R"({"t":"sk","sc":29})"),
      text(R"({"t":"wh","dy":100})"),
      text(R"({"t":"mon","i":1})"),
      std::function<void()>([&] { h.geometry->set(second_monitor); }),
      text(R"({"t":"md","b":0})"),
  });
  EXPECT_EQ(h.during_script, (std::vector<InputAction>{ButtonAction{MouseButton::left, true}}));
  EXPECT_EQ(h.channel->sent, (std::vector<std::string>{R"({"i":1,"t":"cur"})"}));
  EXPECT_EQ(h.choice->load(), 1u);
}

TEST(ControlChannel, MonStoresAnyUnsignedIndex) {
  struct Case {
    std::string payload;
    std::uint64_t stored;
    std::vector<std::string> replies;
  };
  const std::uint64_t unset = no_monitor_chosen;
  const std::vector<Case> cases = {
      {R"({"t":"mon","i":7})", 7, {R"({"i":7,"t":"cur"})"}},
      {R"({"t":"mon","i":0})", 0, {R"({"i":0,"t":"cur"})"}},
      {R"({"t":"mon","i":18446744073709551615})", unset, {R"({"i":18446744073709551615,"t":"cur"})"}},
      {R"({"t":"mon","i":-1})", unset, {}},
      {R"({"t":"mon","i":1.0})", unset, {}},
      {R"({"t":"mon","i":"1"})", unset, {}},
      {R"({"t":"mon"})", unset, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Harness h;
    h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 1920, 1080, true},
                  MonitorInfo{"모니터 2", 1, 1920, 0, 1920, 1080, false}};
    h.run({text(c.payload)});
    EXPECT_EQ(h.choice->load(), c.stored);
    EXPECT_EQ(h.channel->sent, c.replies);
    EXPECT_TRUE(h.injector->actions.empty());
  }
}

// A burst is choices less than a tick apart, and a loaded machine may hold the script up for longer
// than that anywhere. The task reads the clock as it takes a choice, and lets it take effect when a
// tick has passed by the time the next event has come; so the script notes when it hands over each
// choice, and a choice may have taken effect only where the hand-over before it and the one after
// the next lie a tick apart or more. A burst the machine broke up so proves nothing and is played
// again.
TEST(ControlChannel, ABurstOfMonitorChoicesTakesEffectOnceWithTheLast) {
  using Clock = std::chrono::steady_clock;
  bool unbroken = false;
  for (int attempt = 0; attempt < 10 && !unbroken; ++attempt) {
    SCOPED_TRACE(attempt);
    unbroken = true;
    Harness h;
    std::vector<Clock::time_point> handed;  // when each choice was handed to the task
    // Checked between events: none of the choices so far has taken effect, unless the burst was
    // broken up (a moment after the last choice stands for the hand-over after its successor).
    auto expect_none_chosen = [&] {
      std::vector<Clock::time_point> times = handed;
      times.push_back(Clock::now());
      for (std::size_t k = 0; k + 2 < times.size(); ++k)
        if (times[k + 2] - times[k] >= stop_check_interval) unbroken = false;
      if (unbroken) {
        EXPECT_EQ(h.choice->load(), no_monitor_chosen);
      }
    };
    std::vector<ScriptedChannel::Step> steps;
    auto choose = [&](int i) {
      steps.push_back(std::function<void()>([&] { handed.push_back(Clock::now()); }));
      steps.push_back(text(R"({"t":"mon","i":)" + std::to_string(i) + "}"));
    };
    for (int i = 0; i < 200; ++i) {
      choose(i % 7);
      if (i % 50 == 49) steps.push_back(std::function<void()>(expect_none_chosen));
    }
    choose(3);
    steps.push_back(std::function<void()>([&] {
      expect_none_chosen();
      // Quiet for longer than a tick: the next thing from the channel finds the choice made.
      std::this_thread::sleep_for(stop_check_interval + std::chrono::milliseconds(30));
    }));
    steps.push_back(text(R"({"t":"zz"})"));
    steps.push_back(std::function<void()>([&] { EXPECT_EQ(h.choice->load(), 3u); }));
    h.run(std::move(steps));
    // Every choice was answered.
    EXPECT_EQ(h.channel->sent.size(), 201u);
    EXPECT_EQ(h.channel->sent.back(), R"({"i":3,"t":"cur"})");
  }
  EXPECT_TRUE(unbroken) << "every burst was broken up by the machine's load";
}

TEST(ControlChannel, MonitorsMessageBytes) {
  const std::vector<MonitorInfo> two = {MonitorInfo{"모니터 1", 0, 0, 0, 1920, 1080, false},
                                        MonitorInfo{"모니터 2", 1, -1280, -24, 1280, 1024, true}};
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    std::uint64_t chosen;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one monitor",
       {MonitorInfo{"모니터 1", 0, 0, 0, 1920, 1080, true}},
       no_monitor_chosen,
       R"({"cur":0,"list":[{"h":1080,"i":0,"name":"모니터 1","primary":true,"w":1920,"x":0,"y":0}],"t":"monitors"})"},
      {"second primary", two, no_monitor_chosen,
       R"({"cur":1,"list":[{"h":1080,"i":0,"name":"모니터 1","primary":false,"w":1920,"x":0,"y":0},)"
       R"({"h":1024,"i":1,"name":"모니터 2","primary":true,"w":1280,"x":-1280,"y":-24}],"t":"monitors"})"},
      {"chosen wins over primary, no range check",
       {MonitorInfo{"모니터 1", 0, 0, 0, 800, 600, true}},
       5,
       R"({"cur":5,"list":[{"h":600,"i":0,"name":"모니터 1","primary":true,"w":800,"x":0,"y":0}],"t":"monitors"})"},
      {"none primary",
       {MonitorInfo{"모니터 1", 0, 10, 0, 800, 600, false}},
       no_monitor_chosen,
       R"({"cur":0,"list":[{"h":600,"i":0,"name":"모니터 1","primary":false,"w":800,"x":10,"y":0}],"t":"monitors"})"},
      {"empty list", {}, no_monitor_chosen, R"({"cur":0,"list":[],"t":"monitors"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitors_message(c.monitors, c.chosen), c.expected);
  }
}

TEST(ControlChannel, OpenSendsMonitorsBeforeTheNextEventWithoutWritingTheChoice) {
  Harness h;
  h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 1920, 1080, false},
                MonitorInfo{"모니터 2", 1, 1920, 0, 1920, 1080, true}};
  h.choice->store(no_monitor_chosen);
  std::size_t sent_before_next = 0;
  h.run({DataChannelOpened{}, std::function<void()>([&] { sent_before_next = h.channel->sent.size(); }),
         DataChannelOther{}});
  EXPECT_EQ(sent_before_next, 1u);
  ASSERT_EQ(h.channel->sent.size(), 1u);
  auto msg = nlohmann::json::parse(h.channel->sent[0]);
  EXPECT_EQ(msg["t"], "monitors");
  EXPECT_EQ(msg["cur"], 1);
  EXPECT_EQ(msg["list"].size(), 2u);
  EXPECT_EQ(h.choice->load(), no_monitor_chosen);

  Harness chosen;
  chosen.monitors = h.monitors;
  chosen.choice->store(0);
  chosen.run({DataChannelOpened{}});
  ASSERT_EQ(chosen.channel->sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(chosen.channel->sent[0])["cur"], 0);
}

// The button held when the task ends is released by the task itself.
const std::vector<InputAction> left_pressed_then_released{ButtonAction{MouseButton::left, true},
                                                          ButtonAction{MouseButton::left, false}};

TEST(ControlChannel, EndsAtCloseAndAtTheFirstEventAfterStop) {
  Harness closed;
  closed.geometry->set(second_monitor);
  closed.run(
      {text(R"({"t":"md","b":0})"), DataChannelClosed{}, text(R"({"t":"mu","b":0})"), DataChannelOpened{}});
  EXPECT_EQ(closed.injector->actions, left_pressed_then_released);
  EXPECT_EQ(closed.channel->steps_left(), 3u);  // with the harness's own last step
  EXPECT_TRUE(closed.channel->sent.empty());

  Harness stopped;
  stopped.geometry->set(second_monitor);
  stopped.run({text(R"({"t":"md","b":0})"), std::function<void()>([&] { stopped.stop->store(true); }),
               text(R"({"t":"mon","i":1})"), text(R"({"t":"mu","b":0})")});
  EXPECT_EQ(stopped.injector->actions, left_pressed_then_released);
  EXPECT_TRUE(stopped.channel->sent.empty());
  EXPECT_EQ(stopped.choice->load(), no_monitor_chosen);
  EXPECT_EQ(stopped.channel->steps_left(), 2u);  // the one after the dropped event is never read (+ the harness's)
}

// Lets another thread wait until a number of actions went in.
class CountingInjector : public RecordingInjector {
 public:
  void inject(const InputAction& action) override {
    RecordingInjector::inject(action);
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A channel whose events come from a queue and never end by themselves.
class QuietChannel : public DataChannel {
 public:
  std::string label() const override { return "input"; }
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override { co_return co_await events.pop(); }
  boost::asio::awaitable<void> send_text(std::string_view) override { co_return; }
  AsyncQueue<DataChannelEvent> events;
};

TEST(ControlChannel, AStopEndsAQuietChannelsTaskAndReleasesWhatItHeld) {
  auto channel = std::make_shared<QuietChannel>();
  for (const char* payload : {R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"sk","sc":29,"ext":true})",
                              R"({"t":"md","b":2})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
                              R"({"t":"ku","c":"KeyA"})"})
    channel->events.try_push(text(payload));
  Harness h;
  auto injector = std::make_shared<CountingInjector>();
  h.injector = injector;
  h.geometry->set(second_monitor);
  // The stop comes once the six queued messages are in, however slow the build: the channel stays quiet.
  std::thread stopper([&] {
    injector->wait_for(6);
    h.stop->store(true);
  });
  testing::run_task(control_channel_task(channel, h.stop, h.choice, h.geometry,
                                         ControlChannelDeps{h.injector, [] { return std::vector<MonitorInfo>{}; }}));
  stopper.join();
  const std::vector<InputAction> expected{
      KeyAction{0x2A, false, false},  KeyAction{29, true, false},
      ButtonAction{MouseButton::right, true}, ButtonAction{MouseButton::left, true},
      ButtonAction{MouseButton::left, false}, KeyAction{0x1E, false, true},  // a release of a key never pressed
      // Released by the task's end, last pressed first.
      ButtonAction{MouseButton::right, false}, KeyAction{29, true, true}, KeyAction{0x2A, false, true},
  };
  EXPECT_EQ(h.injector->actions, expected);
}

TEST(ControlChannel, OtherNotificationsAreIgnored) {
  Harness h;
  h.geometry->set(second_monitor);
  h.run({DataChannelOther{}, text(R"({"t":"mu","b":2})"), DataChannelOther{}});
  EXPECT_EQ(h.injector->actions, (std::vector<InputAction>{ButtonAction{MouseButton::right, false}}));
  EXPECT_EQ(h.channel->steps_left(), 0u);
}

TEST(ControlChannel, FieldHelpers) {
  nlohmann::json o = {{"u", 3u}, {"i", -2}, {"f", 0.25}, {"s", "1"}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(field_f64(o, "u"), 3.0);
  EXPECT_EQ(field_f64(o, "i"), -2.0);
  EXPECT_EQ(field_f64(o, "f"), 0.25);
  EXPECT_EQ(field_f64(o, "s"), 0.0);
  EXPECT_EQ(field_f64(o, "b"), 0.0);
  EXPECT_EQ(field_f64(o, "n"), 0.0);
  EXPECT_EQ(field_f64(o, "missing"), 0.0);
  nlohmann::json built = nlohmann::json::object();
  put_i32(built, 'x', -2147483647 - 1);
  put_i32(built, 'w', 2147483647);
  EXPECT_EQ(built.dump(), R"({"w":2147483647,"x":-2147483648})");
}

}  // namespace
}  // namespace tamsvelo
