#pragma once
// The body of a hub's capture thread: the hardware pipeline with its restarts, else the software
// path (screen capture, BGRA to I420, OpenH264 at 30 frames per second, at most 1920 x 1080, less
// while the encoder cannot keep to its own rate). The software path captures only when the
// screen has changed, a refresh is due (once a second) or a key frame was asked for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stream/capture/hardware_pipeline.hpp"
#include "stream/capture/output_scaler.hpp"
#include "stream/capture/screen_source.hpp"
#include "stream/monitors.hpp"

namespace tamsvelo {

struct Hub;

// What the worker depends on; the defaults are the real ones.
struct WorkerDeps {
  HardwarePipeline hardware = run_hub_hardware_pipeline;
  std::function<std::vector<MonitorInfo>()> monitors = list_monitors;
  std::function<std::unique_ptr<ScreenSource>()> screen = open_screen_source;
  // True when TAMSVELO_SOFT is present in the environment, whatever its value.
  std::function<bool()> software_forced = [] { return software_forced_by_environment(); };
  std::chrono::nanoseconds restart_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds invalid_argument_pause = std::chrono::milliseconds(200);
  std::chrono::nanoseconds capture_failure_pause = std::chrono::milliseconds(200);
  std::chrono::nanoseconds frame_period = std::chrono::nanoseconds(33'333'000);
  // An unchanged screen is still sent this often, so the stream stays alive and loss heals.
  std::chrono::nanoseconds refresh_period = std::chrono::seconds(1);
  // How long the encoder must have been over, or well within, its own rate before the output size
  // steps down or back up.
  OutputScaler::Timing output_scaling;

  static bool software_forced_by_environment();
};

// Runs until the hub is stopped or the software path fails; reports through publish_status.
void stream_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor);
void run_stream_worker(const std::shared_ptr<Hub>& hub, std::uint64_t monitor, const WorkerDeps& deps);

// The software path alone (its start line, frames until stopped, its failure line).
void run_software_path(const std::shared_ptr<Hub>& hub, std::uint64_t monitor, const WorkerDeps& deps);

}  // namespace tamsvelo
