/*
 * Adapts a monitor's Hub to the platform's PipelineSink: each callback of the hardware pipeline
 * reads or updates one part of the hub, its stop flag, key-frame request, send budget, geometry,
 * status line or frame stream.
 */
#include "stream/capture/hardware_pipeline.hpp"

#include "stream/capture/fit.hpp"
#include "stream/hub/hub.hpp"

namespace tamsvelo {

PipelineSink::Encoding HubPipelineSink::encoding(std::uint32_t width, std::uint32_t height) const {
  const OutputSize out = fit_hardware(width, height);
  return {out.width, out.height, hardware_bit_rate(out.width, out.height)};
}

bool HubPipelineSink::stopped() const { return hub_.stopped.load(); }

// exchange(false) reads the request and clears it in one call, so each request is taken once and
// one made in between is not lost.
bool HubPipelineSink::take_keyframe_request() { return hub_.keyframe_requested.exchange(false); }

std::uint32_t HubPipelineSink::bit_rate(std::uint32_t ceiling) {
  return static_cast<std::uint32_t>(hub_.budget.rate(ceiling));
}

bool HubPipelineSink::may_send(std::chrono::steady_clock::time_point now) { return hub_.budget.allows(now); }

void HubPipelineSink::capturing(const CaptureRect& desktop) {
  hub_.geometry.set(GeometryRect{true, desktop.x, desktop.y, desktop.width, desktop.height});
}

void HubPipelineSink::status(std::string line) { publish_status(hub_, std::move(line)); }

void HubPipelineSink::frame(std::span<const std::uint8_t> access_unit) {
  hub_.budget.spent(access_unit.size(), std::chrono::steady_clock::now());
  publish_frame(hub_, access_unit);
}

PipelineOutcome run_hub_hardware_pipeline(std::uint64_t monitor, const std::shared_ptr<Hub>& hub) {
  HubPipelineSink sink(*hub);
  return run_hardware_pipeline(monitor, sink);
}

}  // namespace tamsvelo
