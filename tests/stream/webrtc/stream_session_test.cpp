// The streaming task against the real hubs (with a stand-in capture worker) and a recording track.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "stream/hub/hub.hpp"
#include "stream/webrtc/stream_session.hpp"
#include "test_support.hpp"

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;
using testing::eventually;

// The stand-in capture worker: registers its hub for the test and idles until it is stopped.
std::mutex workers_mutex;
std::vector<std::pair<std::uint64_t, std::shared_ptr<Hub>>> workers;

void idle_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back(monitor, hub);
  }
  while (!hub->stopped.load()) std::this_thread::sleep_for(1ms);
}

// The latest hub started for `monitor`.
std::shared_ptr<Hub> hub_of(std::uint64_t monitor) {
  std::lock_guard lock(workers_mutex);
  for (auto it = workers.rbegin(); it != workers.rend(); ++it)
    if (it->first == monitor) return it->second;
  return nullptr;
}

class RecordingTrack : public VideoTrack {
 public:
  struct Write {
    std::size_t size;
    std::chrono::nanoseconds duration;
    std::uint32_t ssrc;
    std::uint8_t payload_type;
  };
  std::optional<std::uint8_t> payload_type = 108;
  std::vector<std::uint32_t> ssrc_list{77};
  std::atomic<bool> fail_writes{false};

  std::optional<std::uint8_t> send_payload_type() const override { return payload_type; }
  std::vector<std::uint32_t> ssrcs() const override { return ssrc_list; }
  Status write_sample(const EncodedFrame& frame, std::chrono::nanoseconds duration, std::uint32_t ssrc,
                      std::uint8_t pt) override {
    std::lock_guard lock(mutex_);
    writes_.push_back({frame.size(), duration, ssrc, pt});
    if (fail_writes) return fail("write failed");
    return {};
  }
  void set_keyframe_request_handler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    keyframe_ = std::move(handler);
  }
  std::vector<Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::optional<PathEstimate> path_estimate() const override {
    std::lock_guard lock(mutex_);
    return path_;
  }
  void set_picture_rate(std::uint64_t bps) override {
    std::lock_guard lock(mutex_);
    picture_bps_ = bps;
  }
  std::optional<std::uint64_t> picture_rate() const {
    std::lock_guard lock(mutex_);
    return picture_bps_;
  }
  void set_path(std::optional<PathEstimate> path) {
    std::lock_guard lock(mutex_);
    path_ = path;
  }
  void request_keyframe() {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex_);
      h = keyframe_;
    }
    if (h) h();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
  std::function<void()> keyframe_;
  std::optional<PathEstimate> path_;
  std::optional<std::uint64_t> picture_bps_;
};

class StreamSessionTest : public ::testing::Test {
 protected:
  // Hubs are process-wide: a session still subscribed when its test ends keeps its hub registered,
  // and the next test's session would join that hub instead of starting its own.
  static constexpr std::uint64_t monitors_used[] = {0, 1, 9};

  void SetUp() override {
    for (auto m : monitors_used) ASSERT_EQ(registered_hub(m), nullptr) << "hub left running for monitor " << m;
    previous_ = set_capture_worker(&idle_worker);
    std::lock_guard lock(workers_mutex);
    workers.clear();
  }
  void TearDown() override {
    // End the session as the program does (the stop flag), so it leaves its hub before the
    // runtime goes; a runtime shut down under a waiting session would strand it in its hub.
    stop->exchange(true);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(workers_mutex);
      return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w.second->stopped.load(); });
    }));
    for (auto m : monitors_used) EXPECT_TRUE(eventually([&] { return registered_hub(m) == nullptr; }));
    runtime.shutdown();
    set_capture_worker(previous_);
  }

  // Starts the task; `connected` sends the connection notice first.
  void start(bool connected = true, std::chrono::milliseconds timeout = 30s) {
    SessionRecords session{stop, monitor, geometry, log()};
    session.peer_connected = connected_notice;
    StreamSessionArgs args{session, track, timeout, [this] { return monitors; }};
    if (connected) connected_sender->try_send();
    runtime.spawn(stream_session(std::move(args)), "stream session");
  }
  SessionLog log() {
    return make_session_log([this](std::string line) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
  bool ended() {
    auto l = logged();
    return std::find(l.begin(), l.end(), streaming_ended_text) != l.end();
  }
  // The hub of `monitor` once the session is connected and takes frames (it asks for a key frame
  // then; pictures made before are dropped).
  static std::shared_ptr<Hub> streaming_hub(std::uint64_t monitor) {
    std::shared_ptr<Hub> hub;
    EXPECT_TRUE(eventually([&] {
      hub = hub_of(monitor);
      return hub && hub->keyframe_requested.load();
    }));
    return hub;
  }
  // A frame of `size` bytes (at least 5): an IDR picture's slice, or else another picture's.
  static void publish(const std::shared_ptr<Hub>& hub, std::size_t size, bool key = true) {
    std::vector<std::uint8_t> bytes(size, 0x42);
    const std::uint8_t head[] = {0, 0, 0, 1, std::uint8_t(key ? 0x65 : 0x41)};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    publish_frame(*hub, bytes);
  }

  Runtime runtime{2};
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  // The connected notice and its one sender, as the peer handler holds it.
  AsyncQueue<Notice> connected_notice{1};
  std::optional<NoticeSender> connected_sender{std::in_place, connected_notice};
  StopFlag stop = make_stop_flag();
  MonitorChoice monitor = make_monitor_choice();
  std::shared_ptr<CaptureGeometry> geometry = std::make_shared<CaptureGeometry>();
  std::vector<MonitorInfo> monitors;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  CaptureWorker previous_ = nullptr;
};

TEST_F(StreamSessionTest, NoConnectionInTimeEndsWithOneLineAndTheStopFlag) {
  start(false, 150ms);
  ASSERT_TRUE(eventually([&] { return stop->load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logged(), std::vector<std::string>{not_connected_text});
  // The hub joined while waiting is left.
  ASSERT_NE(hub_of(0), nullptr);
  EXPECT_TRUE(hub_of(0)->stopped.load());
  EXPECT_EQ(registered_hub(0), nullptr);
}

TEST_F(StreamSessionTest, CaptureStartsBeforeTheConnectionAndTheFirstFrameSentIsAKeyFrame) {
  start(false, 60s);
  // Joined while the connection is still being made.
  ASSERT_TRUE(eventually([&] { return hub_of(0) != nullptr; }));
  auto hub = hub_of(0);
  publish(hub, 20);  // made before the connection: never sent
  hub->keyframe_requested = false;
  connected_sender->try_send();
  ASSERT_TRUE(eventually([&] { return hub->keyframe_requested.load(); }));
  publish(hub, 21, false);  // not decodable first: passed over
  publish(hub, 22);
  publish(hub, 23, false);
  ASSERT_TRUE(eventually([&] { return track->writes().size() == 2; }));
  auto w = track->writes();
  EXPECT_EQ(w[0].size, 22u);
  EXPECT_EQ(w[1].size, 23u);
}

TEST_F(StreamSessionTest, AStopWhileWaitingForTheConnectionLeavesTheHub) {
  start(false, 60s);
  ASSERT_TRUE(eventually([&] { return hub_of(0) != nullptr; }));
  stop->exchange(true);
  ASSERT_TRUE(eventually([&] { return hub_of(0)->stopped.load(); }));
  EXPECT_TRUE(logged().empty());
}

TEST(StartsDecoding, FindsAnIdrSliceAfterAnyStartCode) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<Bytes, bool> cases[] = {
      {{}, false},
      {{0, 0, 0, 1, 0x65, 1}, true},
      {{0, 0, 1, 0x65}, true},
      {{0, 0, 0, 1, 0x67, 9, 9, 0, 0, 0, 1, 0x68, 9, 0, 0, 1, 0x65, 7}, true},  // SPS, PPS, IDR
      {{0, 0, 0, 1, 0x41, 0x65, 0x65}, false},  // a P slice whose payload holds the byte
      {{0, 0, 0, 1, 0x09, 0x10}, false},
      {{0, 0, 0, 1}, false},
  };
  for (const auto& [bytes, idr] : cases) EXPECT_EQ(starts_decoding(bytes), idr) << bytes.size();
}

TEST_F(StreamSessionTest, AClosedConnectedNoticeCountsAsConnected) {
  start(false, 60s);
  connected_sender.reset();  // its only sender gone
  ASSERT_TRUE(eventually([&] { return hub_of(0) != nullptr; }));
  EXPECT_FALSE(stop->load());
  stop->exchange(true);
  ASSERT_TRUE(eventually([&] { return ended(); }));
}

TEST_F(StreamSessionTest, NoSsrcEndsSilently) {
  track->ssrc_list.clear();
  start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(logged().empty());
  ASSERT_NE(hub_of(0), nullptr);
  EXPECT_TRUE(hub_of(0)->stopped.load());  // joined early, left
  EXPECT_FALSE(stop->load());
}

TEST_F(StreamSessionTest, WritesFramesWithClampedDurationsForTheBoundSsrcAndPayload) {
  track->payload_type.reset();  // unreadable send parameters: 104
  start();
  auto hub = streaming_hub(0);
  ASSERT_NE(hub, nullptr);
  const auto first_published = std::chrono::steady_clock::now();
  publish(hub, 10);
  publish(hub, 11);  // right behind the first: near the 4 ms floor
  ASSERT_TRUE(eventually([&] { return track->writes().size() == 2; }));
  // The two writes happened within this, however slow the machine was.
  const auto both_written_within = std::chrono::steady_clock::now() - first_published;
  std::this_thread::sleep_for(300ms);  // a long pause: the 200 ms ceiling
  publish(hub, 12);
  ASSERT_TRUE(eventually([&] { return track->writes().size() == 3; }));
  auto w = track->writes();
  EXPECT_GE(w[0].duration, 4ms);
  EXPECT_LE(w[0].duration, 200ms);
  EXPECT_GE(w[1].duration, 4ms);
  EXPECT_LE(w[1].duration, std::max<std::chrono::nanoseconds>(4ms, both_written_within));  // not the ceiling
  EXPECT_EQ(w[2].duration, 200ms);
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].size, 10 + i);
    EXPECT_EQ(w[i].ssrc, 77u);
    EXPECT_EQ(w[i].payload_type, 104);
  }
  // A viewer's key frame request reaches the hub it watches.
  hub->keyframe_requested = false;
  track->request_keyframe();
  EXPECT_TRUE(hub->keyframe_requested.load());
}

TEST(SampleDuration, IsHeldBetweenFourAndTwoHundredMilliseconds) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {0ns, 4ms}, {1ms, 4ms}, {3999us, 4ms}, {4ms, 4ms}, {10ms, 10ms}, {33333us, 33333us},
      {200ms, 200ms}, {200001us, 200ms}, {3s, 200ms},
  };
  for (auto [in, out] : cases) EXPECT_EQ(clamp_sample_duration(in), out) << in.count();
}

TEST(DefaultMonitor, IsTheFirstPrimaryElseZero) {
  auto m = [](std::uint64_t i, bool primary) {
    MonitorInfo info;
    info.index = i;
    info.primary = primary;
    return info;
  };
  EXPECT_EQ(default_monitor({}), 0u);
  EXPECT_EQ(default_monitor({m(0, false), m(1, false)}), 0u);
  EXPECT_EQ(default_monitor({m(0, false), m(1, true), m(2, true)}), 1u);
}

TEST_F(StreamSessionTest, FollowsTheChoiceToAnotherHubAndLeavesTheOld) {
  start();
  ASSERT_TRUE(eventually([&] { return hub_of(0) != nullptr; }));
  auto first = hub_of(0);
  first->geometry.set({true, 0, 0, 1920, 1080});
  ASSERT_TRUE(eventually([&] { return geometry->get() == GeometryRect{true, 0, 0, 1920, 1080}; }));

  monitor->store(1);
  ASSERT_TRUE(eventually([&] { return first->stopped.load() && hub_of(1) != nullptr; }));
  auto second = hub_of(1);
  EXPECT_EQ(registered_hub(1), second);
  EXPECT_FALSE(second->stopped.load());
  EXPECT_EQ(registered_hub(0), nullptr);
  EXPECT_EQ(second->subscribers.get().size(), 1u);

  // The session copy follows the new hub, its inactive state included, then its rectangle.
  ASSERT_TRUE(eventually([&] { return !geometry->get().active; }));
  second->geometry.set({true, 1920, 0, 1280, 1024});
  ASSERT_TRUE(eventually([&] { return geometry->get() == GeometryRect{true, 1920, 0, 1280, 1024}; }));

  // The same choice again changes nothing; a choice without a monitor is followed all the same.
  monitor->store(1);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(second->stopped.load());
  monitor->store(9);
  ASSERT_TRUE(eventually([&] { return hub_of(9) != nullptr && second->stopped.load(); }));
  publish(hub_of(9), 8);
  ASSERT_TRUE(eventually([&] { return !track->writes().empty(); }));
}

// The session's path estimate reaches the budget of the hub it watches, and of the next one after a
// switch; the hub it left forgets it.
TEST_F(StreamSessionTest, ReportsItsPathToTheBudgetOfTheHubItWatches) {
  track->set_path(std::nullopt);
  start();
  ASSERT_TRUE(eventually([&] { return hub_of(0) != nullptr; }));
  auto first = hub_of(0);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(first->budget.slowest(), std::nullopt) << "no feedback, no estimate";
  track->set_path(VideoTrack::PathEstimate{700'000, true});
  ASSERT_TRUE(eventually([&] { return first->budget.slowest() == std::optional<std::uint64_t>(700'000); }));
  EXPECT_EQ(first->budget.rate(6'220'800), 700'000u);
  // The rate the hub's encoder is now held to paces the session's packets.
  EXPECT_TRUE(eventually([&] { return track->picture_rate() == std::optional<std::uint64_t>(700'000); }));

  monitor->store(1);
  ASSERT_TRUE(eventually([&] { return hub_of(1) != nullptr; }));
  auto second = hub_of(1);
  track->set_path(VideoTrack::PathEstimate{400'000, false});
  ASSERT_TRUE(eventually([&] { return second->budget.slowest() == std::optional<std::uint64_t>(400'000); }));
  EXPECT_EQ(first->budget.slowest(), std::nullopt);
}

// A path that answers again after a silence asks the hub for a key frame; an estimate that does
// not say so asks for none.
TEST_F(StreamSessionTest, APathThatNeedsAKeyFrameAsksTheHubForOne) {
  track->set_path(VideoTrack::PathEstimate{700'000, true, false});
  start();
  auto hub = streaming_hub(0);
  ASSERT_NE(hub, nullptr);
  hub->keyframe_requested = false;
  std::this_thread::sleep_for(150ms);  // three ticks
  EXPECT_FALSE(hub->keyframe_requested.load());
  track->set_path(VideoTrack::PathEstimate{700'000, true, true});
  EXPECT_TRUE(eventually([&] { return hub->keyframe_requested.load(); }));
}

TEST_F(StreamSessionTest, WithoutAChoiceFollowsThePrimaryMonitor) {
  MonitorInfo a, b;
  a.index = 0;
  b.index = 1;
  b.primary = true;
  monitors = {a, b};
  start();
  ASSERT_TRUE(eventually([&] { return hub_of(1) != nullptr; }));
  EXPECT_EQ(hub_of(0), nullptr);
}

TEST_F(StreamSessionTest, TheStopFlagDropsTheNextFrameAndLeavesTheHub) {
  start();
  auto hub = streaming_hub(0);
  ASSERT_NE(hub, nullptr);
  publish(hub, 6);
  ASSERT_TRUE(eventually([&] { return track->writes().size() == 1; }));
  stop->exchange(true);
  for (int i = 0; i < 5; ++i) publish(hub, 7);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_TRUE(hub->stopped.load());
  EXPECT_EQ(track->writes().size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{streaming_ended_text});
}

TEST_F(StreamSessionTest, AFailedWriteEndsTheSession) {
  track->fail_writes = true;
  start();
  auto hub = streaming_hub(0);
  ASSERT_NE(hub, nullptr);
  publish(hub, 6);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_TRUE(hub->stopped.load());
  EXPECT_FALSE(stop->load());  // a write failure does not set the flag itself
}

}  // namespace
}  // namespace tamsvelo
