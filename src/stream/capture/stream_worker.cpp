#include "stream/capture/stream_worker.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "stream/capture/fit.hpp"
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

  OutputSize fitted =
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

  std::vector<std::uint8_t> i420(std::size_t(out_width) * out_height * 3 / 2);
  std::vector<std::uint8_t> access_unit;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now();
  if (hub.stopped.load()) return {};
  while (true) {
    auto now = clock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
      now = clock::now();
    }
    // A late frame is not made up by a burst of catching-up frames.
    deadline = std::max(deadline, now) + deps.frame_period;

    // While what was sent has not drained at the viewers' rate, the tick is skipped (a key-frame
    // request waits for the next tick that may send): a picture the path cannot carry is lost
    // anyway, and takes the pictures after it along.
    if (!hub.budget.allows(now)) {
      if (hub.stopped.load()) return {};
      continue;
    }
    if (!screen.grab()) {
      std::this_thread::sleep_for(deps.capture_failure_pause);
    } else {
      screen.draw_pointer();
      const bool key_frame = hub.keyframe_requested.exchange(false);
      bgra_to_i420_packed(screen.pixels(), screen.stride(), fitted.width, fitted.height, i420.data());
      // Set up with the capture path's own rate; the target then follows the viewers' paths,
      // never above that rate.
      if (!encoder->initialized()) {
        if (Status s = encoder->initialize(fitted.width, fitted.height, bit_rate); !s) return s;
      }
      if (Status s = encoder->set_bit_rate(static_cast<std::uint32_t>(hub.budget.rate(bit_rate))); !s) return s;
      if (Status s =
              encoder->encode(i420.data(), fitted.width, fitted.height, bit_rate, key_frame, access_unit);
          !s)
        return s;
      if (!access_unit.empty()) {
        hub.budget.spent(access_unit.size(), clock::now());
        publish_frame(hub, access_unit);
      }
    }
    if (hub.stopped.load()) return {};
  }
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
  if (!outcome) publish_status(*hub, "화면 캡처 실패: " + outcome.error());
}

}  // namespace tamsvelo
