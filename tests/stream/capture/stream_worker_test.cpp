#include "stream/capture/stream_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stream/capture/h264_decoder.hpp"
#include "stream/capture/h264_inspect.hpp"
#include "stream/hub/hub.hpp"
#include "support/watched_hub.hpp"

namespace tamsvelo {
namespace {
using namespace std::chrono_literals;

// A screen of the given size showing a gradient; it stops the hub after `frames_until_stop`
// grabs and fails the grabs listed in `failing_grabs`.
struct FakeScreenState {
  std::pair<std::int32_t, std::int32_t> size{1920, 1080};
  std::string open_failure;
  int frames_until_stop = 5;
  std::vector<int> failing_grabs;
  std::shared_ptr<Hub> hub;
  // Requests a key frame just before this grab (0: never).
  int key_frame_request_at = 0;
  // What the screen says between grabs: `some` (it always changed), `none` (only a change set by
  // the test through `changed`), `unknown` (it cannot tell).
  ScreenSource::Change reports = ScreenSource::Change::some;
  std::atomic<bool> changed{false};
  // Pictures differ from one grab to the next (the pointer moving, say).
  bool moving_picture = false;
  // A picture that is costly to encode (a fine texture) instead of one that costs almost nothing
  // (rows of one shade): with it the send budget, not the capture loop, decides what is sent.
  bool textured = false;
  // Every grab a picture of new noise: each costs the encoder as much as a key frame.
  bool noise = false;
  // Grabs after this one show the plain picture again (0: never).
  int noise_until = 0;
  // Only this many rows at the top are noise (0: the whole picture): a moderate change.
  std::size_t noise_rows = 0;
  // Once the picture has changed size this often, the hub is stopped three grabs later (0: never).
  std::size_t stop_after_resizes = 0;
  // A grey picture with one white bar of bar_rows rows, one bar further down at each grab, handed
  // over band by band, and only the rows the move changed said to have changed.
  bool moving_bar = false;
  static constexpr std::int32_t bar_rows = 32;
  std::vector<std::int32_t> rows_handed_over;  // by each picture_bands
  // Observed
  bool opened = false;
  CaptureRect rect;
  std::int32_t out_width = 0, out_height = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> resizes;  // read once the worker has ended
  std::vector<int> resized_after_grab;                         // the grabs before each resize
  std::atomic<int> grabs{0};  // read by a test while the worker runs
  std::vector<std::chrono::steady_clock::time_point> grab_times;  // read once the worker has ended
  int pointers_drawn = 0;
};

class FakeScreen final : public ScreenSource {
 public:
  explicit FakeScreen(std::shared_ptr<FakeScreenState> s) : s_(std::move(s)) {}
  std::pair<std::int32_t, std::int32_t> screen_size() override { return s_->size; }
  Status open(const CaptureRect& rect, std::int32_t w, std::int32_t h) override {
    if (!s_->open_failure.empty()) return fail(s_->open_failure);
    s_->opened = true;
    s_->rect = rect;
    paint_plain(w, h);
    return {};
  }
  Status resize(std::int32_t w, std::int32_t h) override {
    s_->resizes.emplace_back(w, h);
    resized_at_ = s_->grabs.load();
    s_->resized_after_grab.push_back(resized_at_);
    paint_plain(w, h);
    return {};
  }
  Change wait_for_change(std::chrono::steady_clock::time_point deadline) override {
    if (s_->reports == Change::some) return Change::some;
    if (s_->reports == Change::unknown) return ScreenSource::wait_for_change(deadline);
    while (std::chrono::steady_clock::now() < deadline) {
      if (s_->changed.exchange(false)) return Change::some;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return Change::none;
  }
  bool grab() override {
    s_->grab_times.push_back(std::chrono::steady_clock::now());
    int n = ++s_->grabs;
    if (s_->moving_picture) picture_[std::size_t(n % 64) * 4] ^= 0xFF;
    if (s_->noise && (s_->noise_until == 0 || n <= s_->noise_until)) {
      const std::size_t rows = s_->noise_rows ? s_->noise_rows : std::size_t(s_->out_height);
      for (std::size_t i = 0; i < std::min(picture_.size(), rows * stride()); ++i)
        picture_[i] = static_cast<std::uint8_t>(noise_());
    }
    else if (s_->noise && n == s_->noise_until + 1)
      paint_plain(s_->out_width, s_->out_height);
    if (s_->moving_bar) {
      previous_bar_ = bar_;
      bar_ = bar_at(n);
      paint_bar(previous_bar_, 128);
      paint_bar(bar_, 255);
    }
    if (n == s_->key_frame_request_at) s_->hub->keyframe_requested = true;
    if (n >= s_->frames_until_stop) s_->hub->stopped = true;
    if (s_->stop_after_resizes != 0 && s_->resizes.size() >= s_->stop_after_resizes && n >= resized_at_ + 3)
      s_->hub->stopped = true;
    for (int f : s_->failing_grabs)
      if (f == n) return false;
    return true;
  }
  void draw_pointer() override { s_->pointers_drawn++; }
  const std::uint8_t* pixels() const override { return picture_.data(); }
  std::size_t stride() const override { return std::size_t(s_->out_width) * 4; }
  bool picture_bands(const Band& band, std::span<const std::uint8_t> wanted) override {
    if (!s_->moving_bar) return false;
    std::int32_t handed = 0;
    for (std::int32_t first = 0; first < s_->out_height; first += 16) {
      const std::int32_t rows = std::min(16, s_->out_height - first);
      if (!wanted.empty() && std::none_of(wanted.begin() + first, wanted.begin() + first + rows,
                                          [](std::uint8_t w) { return w != 0; }))
        continue;
      band(picture_.data() + std::size_t(first) * stride(), stride(), first, rows);
      handed += rows;
    }
    s_->rows_handed_over.push_back(handed);
    return true;
  }
  void mark_changed_rows(std::span<std::uint8_t> rows) const override {
    if (!s_->moving_bar || previous_bar_ < 0) return ScreenSource::mark_changed_rows(rows);
    for (std::int32_t top : {previous_bar_, bar_})
      std::fill_n(rows.begin() + top, FakeScreenState::bar_rows, std::uint8_t{1});
  }
  // Where the bar is after grab n.
  std::int32_t bar_at(int n) const { return (n * 24) % (s_->out_height - FakeScreenState::bar_rows + 1); }

 private:
  void paint_plain(std::int32_t w, std::int32_t h) {
    s_->out_width = w;
    s_->out_height = h;
    picture_.assign(std::size_t(w) * h * 4, 0);
    const std::size_t row = std::size_t(w) * 4;
    for (std::size_t i = 0; i < picture_.size(); ++i)
      picture_[i] = std::uint8_t(s_->textured ? i / 4 % 251 : i / row % 251);
  }

  void paint_bar(std::int32_t top, std::uint8_t shade) {
    if (top < 0) {  // the first picture: all grey
      std::fill(picture_.begin(), picture_.end(), shade);
      return;
    }
    std::fill_n(picture_.begin() + std::ptrdiff_t(top) * std::ptrdiff_t(stride()),
                std::size_t(FakeScreenState::bar_rows) * stride(), shade);
  }

  std::int32_t bar_ = -1, previous_bar_ = -1;
  std::shared_ptr<FakeScreenState> s_;
  std::vector<std::uint8_t> picture_;
  int resized_at_ = 0;
  std::minstd_rand noise_{7};
};

// The hardware pipeline double: answers each attempt from a script.
struct ScriptedPipeline {
  std::deque<PipelineOutcome> script;
  int calls = 0;
  bool stop_hub_on_call = false;
  PipelineOutcome run(const std::shared_ptr<Hub>& hub) {
    ++calls;
    // Streams a little first, as a pipeline that fails later would.
    publish_frame(*hub, std::vector<std::uint8_t>{0, 0, 0, 1, 0x09});
    if (stop_hub_on_call) hub->stopped = true;
    if (script.empty()) return std::nullopt;
    PipelineOutcome next = script.front();
    script.pop_front();
    return next;
  }
};

struct Harness {
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  FrameReceiver frames;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<FakeScreenState> screen = std::make_shared<FakeScreenState>();
  ScriptedPipeline pipeline;
  std::vector<MonitorInfo> monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 1920, 1080, true}};
  WorkerDeps deps;

  Harness() {
    auto [tx, rx] = make_frame_channel();
    frames = std::move(rx);
    auto status = std::make_shared<const std::function<void(std::string)>>([this](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    });
    hub->subscribers.with([&](std::vector<Subscriber>& list) { list.push_back(Subscriber{tx, status, 1}); });
    screen->hub = hub;
    deps.hardware = [this](std::uint64_t, const std::shared_ptr<Hub>& h) { return pipeline.run(h); };
    deps.monitors = [this] { return monitors; };
    deps.screen = [this] { return std::make_unique<FakeScreen>(screen); };
    deps.software_forced = [] { return false; };
    deps.restart_pause = 1ms;
    deps.invalid_argument_pause = 1ms;
    deps.capture_failure_pause = 1ms;
    deps.frame_period = 1ms;
  }

  void run(std::uint64_t monitor = 0) { run_stream_worker(hub, monitor, deps); }

  // What a run published and how long it took, for the checks against a send budget.
  struct Timed {
    std::vector<EncodedFrame> frames;
    double seconds = 0;
    double bits = 0;
  };
  Timed timed_run() {
    const auto started = std::chrono::steady_clock::now();
    run();
    Timed out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.frames = encoded();
    for (auto& f : out.frames) out.bits += 8.0 * static_cast<double>(f.size());
    return out;
  }

  // Encoded frames received, leaving out the pipeline double's marker frames.
  std::vector<EncodedFrame> encoded() {
    std::vector<EncodedFrame> out;
    while (auto f = frames.try_receive())
      if (f->size() != 5) out.push_back(*f);
    return out;
  }
};

const std::string soft_start = "소프트웨어 방식 시작 (최대 1920×1080, 30fps)";
std::string give_up(const std::string& text) {
  return "GPU 캡처/인코더 사용 불가 (" + text + ") → 소프트웨어 방식으로 전환";
}

// Each case: the pipeline's answers, how often it is tried, and the lines the viewer gets before
// the software path takes over.
TEST(StreamWorker, RetriesFollowTheFailureKindThenGiveUpToTheSoftwarePath) {
  struct Case {
    const char* name;
    std::vector<PipelineError> script;
    int calls;
    std::vector<std::string> lines;
  };
  const std::string invalid = "매개 변수가 틀립니다. (0x80070057)";
  std::vector<Case> cases;
  {
    Case c{"five restarts, then give up", {}, 6, {}};
    for (int i = 1; i <= 6; ++i)
      c.script.push_back(fail(FailureKind::restartable, "접근 거부 (0x887A0026) #" + std::to_string(i)));
    for (int i = 1; i <= 5; ++i) c.lines.push_back("GPU 캡처 재시작: 접근 거부 (0x887A0026) #" + std::to_string(i));
    c.lines.push_back(give_up("접근 거부 (0x887A0026) #6"));
    cases.push_back(std::move(c));
  }
  {
    Case c{"fifteen silent invalid-argument retries, then give up", {}, 16, {give_up(invalid)}};
    for (int i = 0; i < 16; ++i) c.script.push_back(fail(FailureKind::invalid_argument, invalid));
    cases.push_back(std::move(c));
  }
  {
    // Restartable failures interleaved with invalid-argument ones: five restarts in all, the
    // counters are never reset.
    Case c{"counters never reset", {}, 11, {}};
    for (int i = 0; i < 5; ++i) {
      c.script.push_back(fail(FailureKind::restartable, "r"));
      c.script.push_back(fail(FailureKind::invalid_argument, "E_INVALIDARG (0x80070057)"));
      c.lines.push_back("GPU 캡처 재시작: r");
    }
    c.script.push_back(fail(FailureKind::restartable, "last"));
    c.lines.push_back(give_up("last"));
    cases.push_back(std::move(c));
  }
  // The invalid-argument code in a text of another kind is no reason to retry.
  cases.push_back(Case{"the kind decides, not the text", {fail(invalid)}, 1, {give_up(invalid)}});

  for (auto& c : cases) {
    Harness h;
    for (const auto& error : c.script) h.pipeline.script.push_back(error);
    h.run();
    EXPECT_EQ(h.pipeline.calls, c.calls) << c.name;
    c.lines.push_back(soft_start);
    EXPECT_EQ(h.lines, c.lines) << c.name;
    // One marker frame per attempt is left out: what remains is the software path's.
    EXPECT_EQ(h.encoded().size(), 5u) << c.name;
  }
}

TEST(StreamWorker, OtherSetUpFailureGivesUpAtOnce) {
  Harness h;
  h.deps.hardware = run_hub_hardware_pipeline;  // this platform's own
  h.run();
#ifdef _WIN32
  // Wherever it stops (under Wine: desktop duplication), a set-up failure is given up at once.
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_TRUE(h.lines[0].starts_with("GPU 캡처/인코더 사용 불가 (")) << h.lines[0];
  EXPECT_TRUE(h.lines[0].ends_with(") → 소프트웨어 방식으로 전환")) << h.lines[0];
  EXPECT_EQ(h.lines[1], soft_start);
#else
  // No hardware encoder here, and no Windows code in the reason.
  EXPECT_EQ(h.lines, (std::vector<std::string>{give_up("하드웨어 H.264 인코더 없음"), soft_start}));
#endif
}

TEST(StreamWorker, StopDuringARetryPauseEndsWithoutSoftwarePath) {
  struct Case {
    PipelineError error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {fail(FailureKind::restartable, "x"), {"GPU 캡처 재시작: x"}},
      {fail(FailureKind::invalid_argument, "y (0x80070057)"), {}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.deps.restart_pause = 50ms;
    h.deps.invalid_argument_pause = 50ms;
    h.pipeline.script.push_back(c.error);
    h.pipeline.stop_hub_on_call = true;
    h.run();
    EXPECT_EQ(h.pipeline.calls, 1);
    EXPECT_EQ(h.lines, c.lines);
    EXPECT_FALSE(h.screen->opened);
  }
}

TEST(StreamWorker, PipelineEndingByStopEndsTheWorkerAndAStoppedHubStartsNothing) {
  Harness h;
  h.run();  // empty script: the pipeline reports the hub stopped
  EXPECT_EQ(h.pipeline.calls, 1);
  EXPECT_TRUE(h.lines.empty());

  Harness stopped;
  stopped.hub->stopped = true;
  stopped.run();
  EXPECT_EQ(stopped.pipeline.calls, 0);
  EXPECT_TRUE(stopped.lines.empty());
}

TEST(StreamWorker, EmptyTamsveloSoftSelectsSoftwarePathAtOnce) {
  Harness h;
  h.deps.software_forced = WorkerDeps{}.software_forced;  // the real environment check
#ifdef _WIN32
  // The C runtime of Windows cannot hold an empty variable (setting one removes it).
  ::_putenv_s("TAMSVELO_SOFT", "1");
  h.run();
  ::_putenv_s("TAMSVELO_SOFT", "");
#else
  ::setenv("TAMSVELO_SOFT", "", 1);
  h.run();
  ::unsetenv("TAMSVELO_SOFT");
#endif
  EXPECT_EQ(h.pipeline.calls, 0);
  ASSERT_FALSE(h.lines.empty());
  EXPECT_EQ(h.lines.front(), soft_start);
  EXPECT_EQ(h.lines.size(), 1u);
  EXPECT_FALSE(WorkerDeps::software_forced_by_environment());
}

TEST(StreamWorker, SoftwarePathCapturesTheMonitorAtItsFittedSize) {
  struct Case {
    std::uint64_t index;
    MonitorInfo monitor;
    std::pair<std::int32_t, std::int32_t> screen;
    GeometryRect geometry;
    std::int32_t out_w, out_h;
  };
  const Case cases[] = {
      {0, {"모니터 1", 0, -2560, 0, 2560, 1440, false}, {0, 0}, {true, -2560, 0, 2560, 1440}, 1920, 1080},
      {0, {"모니터 1", 0, 0, 0, 1365, 768, true}, {0, 0}, {true, 0, 0, 1365, 768}, 1364, 768},
      {0, {"모니터 1", 0, 0, 0, 1080, 1920, true}, {0, 0}, {true, 0, 0, 1080, 1920}, 606, 1080},
      // Beyond the list: the origin with the whole screen's size.
      {5, {"모니터 1", 0, 100, 0, 640, 480, false}, {1366, 768}, {true, 0, 0, 1366, 768}, 1366, 768},
  };
  for (const Case& c : cases) {
    Harness h;
    h.deps.software_forced = [] { return true; };
    h.monitors = {c.monitor};
    h.screen->size = c.screen;
    h.screen->frames_until_stop = 3;
    h.run(c.index);
    EXPECT_EQ(h.hub->geometry.get(), c.geometry);
    EXPECT_EQ(h.screen->rect.x, c.geometry.x);
    EXPECT_EQ(h.screen->rect.width, c.geometry.width);
    EXPECT_EQ(h.screen->out_width, c.out_w);
    EXPECT_EQ(h.screen->out_height, c.out_h);
    EXPECT_EQ(h.screen->pointers_drawn, 3);
    auto frames = h.encoded();
    ASSERT_EQ(frames.size(), 3u);
    for (auto& f : frames) EXPECT_TRUE(testing::starts_with_start_code(f.bytes()));
    EXPECT_TRUE(testing::is_idr(frames[0].bytes()));
    EXPECT_EQ(h.lines, std::vector<std::string>{soft_start});
  }
}

TEST(StreamWorker, SoftwarePathFailuresEndWithTheirLine) {
  struct Case {
    std::pair<std::int32_t, std::int32_t> screen;
    std::string open_failure;
    std::string line;
  };
  const Case cases[] = {
      {{0, 0}, "", "화면 캡처 실패: 화면 크기를 알 수 없음"},
      {{1920, 1080}, "X 디스플레이에 연결할 수 없음", "화면 캡처 실패: X 디스플레이에 연결할 수 없음"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.deps.software_forced = [] { return true; };
    h.monitors.clear();
    h.screen->size = c.screen;
    h.screen->open_failure = c.open_failure;
    h.run();
    EXPECT_EQ(h.lines, (std::vector<std::string>{soft_start, c.line}));
    EXPECT_FALSE(h.hub->stopped.load());  // the worker never stops its hub
  }
}

// Each picture is converted again only where the screen said it changed, yet every picture sent
// is the whole screen of its grab: a picture filled two grabs ago also takes the rows the grab in
// between changed.
TEST(StreamWorker, PicturesConvertedOnlyWhereTheScreenChangedStillShowTheWholeScreen) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 320, 240, true}};
  h.screen->moving_bar = true;
  h.screen->frames_until_stop = 24;
  h.run();
  auto frames = h.encoded();
  ASSERT_GE(frames.size(), 12u);
  testing::H264Decoder decoder;
  const int bar = FakeScreenState::bar_rows;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(decoder.decode(frames[i])) << i;
    // The bright rows of the picture: exactly one bar of them.
    std::vector<int> bright;
    for (int y = 0; y < decoder.height; ++y)
      if (decoder.luma_at(160, y) > 180) bright.push_back(y);
    ASSERT_EQ(bright.size(), std::size_t(bar)) << "picture " << i;
    EXPECT_EQ(bright.back() - bright.front(), bar - 1) << "picture " << i;
    for (int x : {5, 300}) {
      EXPECT_GT(decoder.luma_at(x, bright.front() + bar / 2), 180) << "picture " << i;
      EXPECT_LT(decoder.luma_at(x, (bright.front() + bar + 40) % 240), 160) << "picture " << i;
    }
  }
  // After the first picture (all of it), only the bands around the old and the new bar.
  ASSERT_GE(h.screen->rows_handed_over.size(), frames.size());
  EXPECT_EQ(h.screen->rows_handed_over.front(), 240);
  for (std::size_t i = 2; i < h.screen->rows_handed_over.size(); ++i)
    EXPECT_LE(h.screen->rows_handed_over[i], 4 * bar) << i;
}

TEST(StreamWorker, FailedGrabsSendNothingAndKeyFrameRequestsMakeAnIdr) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.screen->frames_until_stop = 40;
  h.screen->failing_grabs = {2, 3};
  h.screen->key_frame_request_at = 20;
  h.run();
  auto frames = h.encoded();
  ASSERT_EQ(frames.size(), 38u);
  EXPECT_FALSE(h.hub->keyframe_requested.load());
  // Frame 20 is the 18th picture sent; intra period 60 puts no other IDR in between.
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(testing::is_idr(frames[i].bytes()), i == 0 || i == 17) << i;
  EXPECT_EQ(h.lines, std::vector<std::string>{soft_start});
}


// The encoder's own key frame every 60 pictures stays while it may use the capture path's own
// rate; a path cut below that rate gets key frames only when they are asked for.
TEST(StreamWorker, PeriodicKeyFramesOnlyAtTheCapturePathsOwnRate) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> path_bps;  // none: no viewer has reported an estimate
    int key_frame_request_at;
    std::vector<std::size_t> idrs;  // positions among the pictures sent
  };
  const Case cases[] = {
      {"no estimate yet: the capture path's rate", std::nullopt, 0, {0, 60}},
      {"a path wider than that rate", 50'000'000, 0, {0, 60}},
      {"a path narrower than that rate", 1'500'000, 0, {0}},
      {"a narrower path still gets the key frame it asks for", 1'500'000, 31, {0, 30}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.deps.software_forced = [] { return true; };
    h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 320, 240, true}};  // 2,000,000 bit/s
    h.screen->frames_until_stop = 70;
    h.screen->key_frame_request_at = c.key_frame_request_at;
    if (c.path_bps) h.hub->budget.report(1, *c.path_bps, true);
    h.run();
    auto frames = h.encoded();
    ASSERT_EQ(frames.size(), 70u) << c.name;
    std::vector<std::size_t> idrs;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (testing::is_idr(frames[i].bytes())) idrs.push_back(i);
    EXPECT_EQ(idrs, c.idrs) << c.name;
  }
}

// A viewer whose path carries 100 kbit/s: ticks are skipped while the bucket is over, so what is
// published stays within that rate (plus the bucket's burst and one picture), and a key frame
// asked for meanwhile still comes.
TEST(StreamWorker, TheSendBudgetSkipsTicksAndKeepsToTheSlowestPath) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 320, 240, true}};
  h.screen->textured = true;
  h.screen->frames_until_stop = 30;
  h.screen->key_frame_request_at = 25;
  h.hub->budget.report(1, 100'000, true);
  auto [frames, seconds, bits] = h.timed_run();
  // A picture captured while the one before was still being encoded is dropped when that one
  // turned out to take the bucket over: fewer pictures than grabs, never more.
  ASSERT_GE(frames.size(), 3u);
  ASSERT_LE(frames.size(), 30u);
  double largest = 0;
  for (auto& f : frames) largest = std::max(largest, 8.0 * static_cast<double>(f.size()));
  EXPECT_LE(bits, 100'000 * (seconds + 0.1) + largest);
  // Thirty ticks of 1 ms would have taken 30 ms: the budget held pictures back.
  EXPECT_GT(seconds, (bits - largest) / 100'000 - 0.1 - 0.05);
  EXPECT_GT(seconds, 0.05);
  // Below the capture path's rate the encoder makes no key frame of its own: the second is the
  // one asked for.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return testing::is_idr(f.bytes()); }), 2);
}

// Pictures far over the budget, each captured while the one before is still being encoded: the
// budget is asked again once that one's size has counted, so no picture follows one that took the
// bucket over, and what is sent keeps to the path's rate.
TEST(StreamWorker, APictureThatTakesTheBucketOverIsNotFollowedByTheOneCapturedMeanwhile) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 160, 120, true}};
  h.screen->noise = true;
  h.screen->frames_until_stop = 16;
  h.hub->budget.report(1, 500'000, true);
  auto [frames, seconds, bits] = h.timed_run();
  ASSERT_GE(frames.size(), 2u);
  const double last = 8.0 * static_cast<double>(frames.back().size());
  EXPECT_GT(last, 0.1 * 500'000) << "each picture takes the bucket over its allowance";
  // Every picture but the last left while the bucket was within its allowance (100 ms of the path).
  EXPECT_LE(bits - last, 500'000 * (seconds + 0.1)) << frames.size() << " pictures in " << seconds << " s";
}

// Noise far over what the capture path's rate carries per picture makes the output size step down
// to half, and a plain picture brings it back: each time the encoder starts afresh at the new size
// with a key frame, the screen is captured into a picture of that size, and the geometry viewers
// map their input through stays the monitor's own rectangle.
TEST(StreamWorker, TheOutputSizeStepsDownWhileTheEncoderCannotKeepToItsRateAndBackUpAfter) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.deps.output_scaling = {0ms, 100ms};  // what the size waits for, shortened
  h.monitors = {MonitorInfo{"모니터 1", 0, 100, 50, 640, 360, true}};  // 2,000,000 bit/s
  h.screen->noise = true;
  h.screen->noise_until = 16;
  h.screen->stop_after_resizes = 2;
  h.screen->frames_until_stop = 5000;  // in case it never comes back
  h.run();

  EXPECT_EQ(h.screen->resizes, (std::vector<std::pair<std::int32_t, std::int32_t>>{{320, 180}, {640, 360}}));
  // Down while the noise lasted, and no further (a longer side under 320), nor back up before it
  // ended.
  ASSERT_EQ(h.screen->resized_after_grab.size(), 2u);
  EXPECT_LT(h.screen->resized_after_grab[0], h.screen->noise_until);
  EXPECT_GT(h.screen->resized_after_grab[1], h.screen->noise_until);
  EXPECT_EQ(h.hub->geometry.get(), (GeometryRect{true, 100, 50, 640, 360}));
  EXPECT_EQ(h.lines, std::vector<std::string>{soft_start});

  // What the viewer decodes: 640 x 360, then 320 x 180, then 640 x 360 again, each new size
  // beginning with a key frame.
  testing::H264Decoder decoder;
  std::vector<std::pair<int, int>> sizes;
  std::vector<bool> first_at_size_is_idr;
  for (const auto& frame : h.encoded()) {
    ASSERT_TRUE(decoder.decode(frame));
    if (sizes.empty() || sizes.back() != std::make_pair(decoder.width, decoder.height)) {
      sizes.emplace_back(decoder.width, decoder.height);
      first_at_size_is_idr.push_back(testing::is_idr(frame.bytes()));
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}, {320, 180}, {640, 360}}));
  EXPECT_EQ(first_at_size_is_idr, (std::vector<bool>{true, true, true}));
}

// A viewer on a narrow path: pictures far over what that path carries in a share of a second, yet
// well within the capture path's own rate, keep their size; the path gets fewer of them instead.
TEST(StreamWorker, OnANarrowPathPicturesTheEncoderCanKeepToKeepTheirSize) {
  Harness h;
  h.deps.software_forced = [] { return true; };
  h.deps.output_scaling = {0ms, 100ms};  // what the size waits for, shortened
  h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 640, 360, true}};  // 2,000,000 bit/s
  h.screen->noise = true;
  h.screen->noise_rows = 48;
  h.screen->frames_until_stop = 12;
  h.hub->budget.report(1, 500'000, true);
  auto [frames, seconds, bits] = h.timed_run();
  EXPECT_TRUE(h.screen->resizes.empty());
  // Each picture after the first is over what the path carries in an eighth of a second (held
  // against the path, the size would have stepped down) and within the capture path's share.
  ASSERT_GE(frames.size(), 5u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].size(), 500'000 / 8 / 8) << i;
    EXPECT_LT(frames[i].size(), 2'000'000 / 8 / 8) << i;
  }
}

// The capture loop's decision over a stretch of real time: the worker runs on a thread of its own
// with short periods (frame 2 ms, refresh 50 ms) while the test waits for what it is after, and is
// then stopped. A loaded machine gives the worker any part of that time, so what was captured and
// sent is judged against the moments the screen was actually grabbed, not against the test's wait.
struct PacedRun {
  using Clock = std::chrono::steady_clock;
  Harness h;
  std::vector<EncodedFrame> frames;  // sent so far
  std::thread worker;

  explicit PacedRun(ScreenSource::Change reports) {
    h.deps.software_forced = [] { return true; };
    h.deps.frame_period = 2ms;
    h.deps.refresh_period = 50ms;
    // Small, so encoding never sets the pace.
    h.monitors = {MonitorInfo{"모니터 1", 0, 0, 0, 320, 240, true}};
    h.screen->reports = reports;
    h.screen->frames_until_stop = 1 << 30;
  }
  ~PacedRun() { stop(); }

  void start() {
    worker = std::thread([this] { h.run(); });
  }
  // Collects what is sent until `done` holds (true) or `limit` passes (false).
  template <class Done>
  bool wait_for(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (auto& f : h.encoded()) frames.push_back(std::move(f));
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  void stop() {
    if (!worker.joinable()) return;
    h.hub->stopped = true;
    worker.join();
    wait_for([] { return true; });  // what the worker sent before it ended
  }

  // The first picture, then `act`, then a second picture long before a refresh (10 s here) could
  // have sent one, then a quiet while in which nothing more may go out.
  template <class Act>
  void second_picture_after(Act act) {
    h.deps.refresh_period = 10s;
    start();
    ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
    act();
    EXPECT_TRUE(wait_for([&] { return sent() >= 2; }, 5s));
    std::this_thread::sleep_for(100ms);
    stop();
  }

  std::size_t sent() const { return frames.size(); }
  std::size_t grabs() const { return std::size_t(h.screen->grabs.load()); }
  // Once the worker has ended: the most pictures it may have grabbed (or sent) if it lets `period`
  // pass between them. It reads its clock before each grab and waits from one reading to the next
  // that may capture (or send); a grab may come late after its reading but before the next one.
  // So after the first grab, the readings of the second to the last such picture lie at least a
  // period apart and before the last grab: two plus the periods between the first grab and the
  // last, however late the machine let the worker run.
  std::size_t at_most_once_per(std::chrono::nanoseconds period) const {
    const auto& times = h.screen->grab_times;
    if (times.empty()) return 0;
    return 2 + std::size_t((times.back() - times.front()) / period);
  }
};

TEST(StreamWorkerPacing, AnUnchangedScreenIsSentOnlyAtTheRefreshAndAChangeGoesOutAtOnce) {
  // Unchanged: a picture per 50 ms refresh, each grabbed for it (at the 2 ms frame period 25 times
  // as many could have gone).
  PacedRun unchanged(ScreenSource::Change::none);
  unchanged.start();
  ASSERT_TRUE(unchanged.wait_for([&] { return unchanged.sent() >= 6; }));
  unchanged.stop();
  EXPECT_LE(unchanged.sent(), unchanged.at_most_once_per(unchanged.h.deps.refresh_period));
  EXPECT_EQ(unchanged.grabs(), unchanged.sent());

  // A change reported in a quiet stretch is captured at once.
  PacedRun changed(ScreenSource::Change::none);
  changed.second_picture_after([&] { changed.h.screen->changed = true; });
  EXPECT_EQ(changed.sent(), 2u);
  EXPECT_EQ(changed.grabs(), 2u);
}

TEST(StreamWorkerPacing, AKeyFrameRequestOnAnUnchangedScreenSendsAnIdrAtOnce) {
  PacedRun run(ScreenSource::Change::none);
  run.second_picture_after([&] { run.h.hub->keyframe_requested = true; });
  ASSERT_EQ(run.sent(), 2u);
  EXPECT_TRUE(testing::is_idr(run.frames[1].bytes()));
  EXPECT_FALSE(run.h.hub->keyframe_requested.load());
}

TEST(StreamWorkerPacing, ASourceThatCannotTellIsComparedWithThePictureSentBefore) {
  // The same picture every time: grabbed at the frame rate, sent only at the refresh.
  PacedRun same(ScreenSource::Change::unknown);
  same.start();
  ASSERT_TRUE(same.wait_for([&] { return same.grabs() >= 50 && same.sent() >= 6; }));
  same.stop();
  EXPECT_LE(same.sent(), same.at_most_once_per(same.h.deps.refresh_period));
  EXPECT_GT(same.grabs(), same.sent());

  // A picture that differs each time is sent each time.
  PacedRun moving(ScreenSource::Change::unknown);
  moving.h.screen->moving_picture = true;
  moving.start();
  ASSERT_TRUE(moving.wait_for([&] { return moving.grabs() >= 20; }));
  moving.stop();
  EXPECT_GE(moving.sent(), moving.grabs() - 1);
}

TEST(StreamWorkerPacing, CapturesAreNeverCloserThanOneFramePeriod) {
  // However often the screen changes, at most one capture per 20 ms frame period.
  PacedRun run(ScreenSource::Change::some);
  run.h.deps.frame_period = 20ms;
  run.start();
  ASSERT_TRUE(run.wait_for([&] { return run.grabs() >= 10; }));
  run.stop();
  EXPECT_LE(run.grabs(), run.at_most_once_per(run.h.deps.frame_period));
  EXPECT_GE(run.grabs(), 10u);
}

// What the platform's pipeline is told and what it reports arrive at the hub it works for.
TEST(HubPipelineSink, AsksAndPublishesThroughTheHub) {
  testing::WatchedHub watched;
  HubPipelineSink sink(*watched.hub);
  const PipelineSink::Encoding encoding = sink.encoding(5120, 1440);  // the hardware path's limits
  EXPECT_EQ(encoding.width, 3840u);
  EXPECT_EQ(encoding.height, 1080u);
  EXPECT_EQ(encoding.bit_rate, 24'883'200u);

  EXPECT_FALSE(sink.take_keyframe_request());
  watched.hub->keyframe_requested = true;
  EXPECT_TRUE(sink.take_keyframe_request());
  EXPECT_FALSE(sink.take_keyframe_request());  // taken once

  sink.capturing(CaptureRect{-1920, 0, 1920, 1080});
  EXPECT_EQ(watched.hub->geometry.get(), (GeometryRect{true, -1920, 0, 1920, 1080}));
  sink.status("ready");
  const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 7};
  sink.frame(unit);
  EXPECT_EQ(watched.lines, std::vector<std::string>{"ready"});
  auto frame = watched.channel.second.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->bytes().begin(), frame->bytes().end()), unit);

  // The send budget: the ceiling while no viewer has an estimate, else the slowest viewer's path;
  // every frame counts against it.
  EXPECT_EQ(sink.bit_rate(8'000'000), 8'000'000u);
  watched.hub->budget.report(1, 2'000'000, true);
  EXPECT_EQ(sink.bit_rate(8'000'000), 2'000'000u);
  EXPECT_TRUE(sink.may_send(std::chrono::steady_clock::now()));
  sink.frame(std::vector<std::uint8_t>(1'000'000, 0));  // 8 Mbit: seconds at 2 Mbit/s
  EXPECT_FALSE(sink.may_send(std::chrono::steady_clock::now()));

  EXPECT_FALSE(sink.stopped());
  watched.hub->stopped = true;
  EXPECT_TRUE(sink.stopped());
}

}  // namespace
}  // namespace tamsvelo
