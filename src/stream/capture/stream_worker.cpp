#include "stream/capture/stream_worker.hpp"

#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <string>
#include <thread>

#include "stream/capture/encode_stage.hpp"
#include "stream/capture/fit.hpp"
#include "stream/capture/output_scaler.hpp"
#include "stream/convert/bgra_to_i420.hpp"
#include "stream/encode/h264_encoder.hpp"
#include "stream/hub/hub.hpp"

namespace tamsvelo {

bool WorkerDeps::software_forced_by_environment() { return std::getenv("TAMSVELO_SOFT") != nullptr; }

void stream_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  run_stream_worker(hub, monitor, WorkerDeps{});
}

void run_stream_worker(const std::shared_ptr<Hub>& hub, std::uint64_t monitor, const WorkerDeps& deps) {
  if (deps.software_forced()) {
    run_software_path(hub, monitor, deps);
    return;
  }
  if (hub->stopped.load()) return;

  // Neither counter is ever reset: a good stretch of streaming does not earn new restarts.
  int restarts = 0;
  int invalid_argument_retries = 0;
  std::string last_failure;
  while (true) {
    PipelineOutcome outcome = deps.hardware(monitor, hub);
    if (!outcome) return;  // ended because the hub was stopped
    if (outcome->kind == FailureKind::restartable) {
      if (restarts > 4) {
        last_failure = std::move(outcome->text);
        break;
      }
      publish_status(*hub, "GPU 캡처 재시작: " + outcome->text);
      std::this_thread::sleep_for(deps.restart_pause);
      ++restarts;
    } else if (outcome->kind == FailureKind::invalid_argument && invalid_argument_retries < 15) {
      std::this_thread::sleep_for(deps.invalid_argument_pause);
      ++invalid_argument_retries;
    } else {
      last_failure = std::move(outcome->text);
      break;
    }
    if (hub->stopped.load()) return;
  }
  publish_status(*hub, "GPU 캡처/인코더 사용 불가 (" + last_failure + ") → 소프트웨어 방식으로 전환");
  run_software_path(hub, monitor, deps);
}

namespace {

using Clock = std::chrono::steady_clock;

// The encoder's tens of megabytes were allocated on this thread, in an allocator arena of its
// own that keeps freed memory for reuse; a host that runs for weeks hands it back to the system
// when a path ends, so the next session does not find it held by an arena it cannot use.
void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Frames until the hub is stopped; a returned failure ends the path.
Status software_frames(Hub& hub, std::uint64_t monitor, const WorkerDeps& deps, ScreenSource& screen,
                       std::unique_ptr<H264Encoder>& encoder) {
  CaptureRect rect;
  std::vector<MonitorInfo> monitors = deps.monitors();
  if (monitor < monitors.size()) {
    const MonitorInfo& m = monitors[monitor];
    rect = {m.x, m.y, m.width, m.height};
  } else {
    auto [w, h] = screen.screen_size();
    rect = {0, 0, w, h};
  }
  publish_status(hub, "소프트웨어 방식 시작 (최대 1920×1080, 30fps)");
  if (rect.width <= 0 || rect.height <= 0) return fail("화면 크기를 알 수 없음");

  const OutputSize fitted =
      fit_software(static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height));
  const auto out_width = static_cast<std::int32_t>(fitted.width);
  const auto out_height = static_cast<std::int32_t>(fitted.height);
  hub.geometry.set(GeometryRect{true, rect.x, rect.y, rect.width, rect.height});
  if (out_width <= 0 || out_height <= 0) return fail("화면 크기를 알 수 없음");

  if (Status s = screen.open(rect, out_width, out_height); !s) return s;
  const std::uint32_t bit_rate = software_bit_rate(fitted.width, fitted.height);
  auto created = H264Encoder::create();
  if (!created) return created.failure();
  encoder = std::move(created.value());
  // The stage sets the encoder up on its thread while the first picture is captured here; its
  // failure still reads "인코딩 실패" and ends the path at the first wait.
  EncodeStage stage(hub, *encoder, fitted.width, fitted.height, bit_rate);

  // Two pictures: the encoder reads the one handed over last while the next is captured into the
  // other, and a picture is compared with the one sent before it.
  std::vector<std::uint8_t> pictures[2];
  // For each picture, its rows that may differ from the screen of the last grab (one entry per
  // row): only those are converted again when it is filled next, so a small change on a large
  // monitor is not scaled and converted whole.
  std::vector<std::uint8_t> stale_rows[2];
  const auto size_pictures = [&](OutputSize size) {
    const std::size_t bytes = std::size_t(size.width) * size.height * 3 / 2;
    for (auto& p : pictures) p.assign(bytes, 0);
    for (auto& rows : stale_rows) rows.assign(size.height, 1);
  };
  size_pictures(fitted);
  int sent = 1;  // index of the picture sent last; the other is filled next
  bool any_sent = false;
  // The output size: the fitted one, smaller while the encoder cannot keep to the capture path's
  // own rate. The capture rectangle, the geometry viewers map their input through and the bit
  // rate stay.
  OutputScaler scaler(fitted, bit_rate, deps.output_scaling);
  OutputSize out = fitted;
  bool key_frame_due = false;  // the first picture of a new size

  Clock::time_point last_capture = Clock::now() - deps.frame_period;
  Clock::time_point last_sent = Clock::now();
  // The first picture goes out at once.
  ScreenSource::Change change = ScreenSource::Change::some;
  while (!hub.stopped.load()) {
    Clock::time_point now = Clock::now();
    const bool refresh_due = !any_sent || now >= last_sent + deps.refresh_period;
    const bool key_frame_wanted = hub.keyframe_requested.load();
    // The one decision per tick: capture and encode now = (the picture may have changed, a
    // refresh is due, or a key frame was asked for) and the hub's send budget allows it.
    const bool wanted = change != ScreenSource::Change::none || refresh_due || key_frame_wanted;
    if (!wanted) {
      // Quiet: sleep until the screen reports a change, the refresh is due, or the next look at
      // the hub's flags (stop, key frame) one frame period on.
      Clock::time_point until = std::min(last_sent + deps.refresh_period, now + deps.frame_period);
      ScreenSource::Change seen = screen.wait_for_change(until);
      if (seen != ScreenSource::Change::none) change = seen;
      continue;
    }
    // While what was sent has not drained at the viewers' rate, the tick is skipped (what is to
    // be sent waits for the next tick that may send): a picture the path cannot carry is lost
    // anyway, and takes the pictures after it along.
    if (!hub.budget.allows(now)) {
      std::this_thread::sleep_for(deps.frame_period);
      continue;
    }
    // Never two captures closer than one frame period: at most 30 pictures a second.
    if (now < last_capture + deps.frame_period) {
      std::this_thread::sleep_until(last_capture + deps.frame_period);
      if (hub.stopped.load()) break;
      now = Clock::now();
    }
    last_capture = now;
    const ScreenSource::Change reported = change;
    change = ScreenSource::Change::none;
    if (!screen.grab()) {
      // An encoder that could not be set up ends the path even while nothing can be captured.
      if (Status s = stage.wait(); !s) return s;
      std::this_thread::sleep_for(deps.capture_failure_pause);
      change = reported;  // still to be captured
      continue;
    }
    for (auto& rows : stale_rows) screen.mark_changed_rows(rows);
    std::vector<std::uint8_t>& picture = pictures[1 - sent];
    picture_to_i420(screen, picture.data(), out.width, out.height, stale_rows[1 - sent]);
    std::fill(stale_rows[1 - sent].begin(), stale_rows[1 - sent].end(), std::uint8_t{0});
    // A source that cannot tell what changed is checked against the picture sent before.
    if (reported == ScreenSource::Change::unknown && !refresh_due && !key_frame_due &&
        !hub.keyframe_requested.load() && picture == pictures[sent]) {
      change = ScreenSource::Change::unknown;  // so looked at again one frame period on
      continue;
    }
    if (Status s = stage.wait(); !s) return s;
    // The picture before has counted: when it tells that the size is to change, this one, of
    // the old size, is dropped and the screen captured again at the new size.
    if (auto done = stage.take_encoded();
        done && scaler.encoded(done->bytes, done->key_frame_asked, done->at)) {
      out = scaler.size();
      const auto width = static_cast<std::int32_t>(out.width), height = static_cast<std::int32_t>(out.height);
      if (Status s = screen.resize(width, height); !s) return s;
      if (Status s = stage.resize(out.width, out.height); !s) return s;
      size_pictures(out);
      key_frame_due = true;
      change = ScreenSource::Change::some;
      continue;
    }
    // The budget was asked while the picture before was still being encoded, before its size
    // counted: asked again now, so that a picture far over the rate is not followed at once by
    // another. This one is then captured again when the budget allows.
    if (!hub.budget.allows(Clock::now())) {
      change = reported;
      continue;
    }
    stage.submit(picture.data(), hub.keyframe_requested.exchange(false) || key_frame_due);
    key_frame_due = false;
    sent = 1 - sent;
    any_sent = true;
    last_sent = now;
    if (reported == ScreenSource::Change::unknown) change = ScreenSource::Change::unknown;
  }
  return stage.wait();
}

}  // namespace

void run_software_path(const std::shared_ptr<Hub>& hub, std::uint64_t monitor, const WorkerDeps& deps) {
  if (hub->stopped.load()) return;
  Status outcome;
  {
    std::unique_ptr<ScreenSource> screen = deps.screen();
    std::unique_ptr<H264Encoder> encoder;
    outcome = software_frames(*hub, monitor, deps, *screen, encoder);
    encoder.reset();  // the encoder goes first, then the screen objects
  }
  release_freed_memory();
  if (!outcome) publish_status(*hub, "화면 캡처 실패: " + outcome.error());
}

}  // namespace tamsvelo
