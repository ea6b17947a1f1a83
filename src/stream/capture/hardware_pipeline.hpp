#pragma once
// The hardware capture-and-encode pipeline as the capture worker calls it: the platform's
// pipeline working for a monitor hub.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace tamsvelo {

struct Hub;

using HardwarePipeline =
    std::function<PipelineOutcome(std::uint64_t monitor, const std::shared_ptr<Hub>& hub)>;

// The hub as the platform's pipeline sees it: it encodes at the hardware path's size and bit rate,
// follows the hub's send budget, ends when the hub is stopped, takes the hub's key-frame requests,
// and publishes its geometry, status line and frames there.
class HubPipelineSink final : public PipelineSink {
 public:
  explicit HubPipelineSink(Hub& hub) : hub_(hub) {}

  Encoding encoding(std::uint32_t width, std::uint32_t height) const override;
  bool stopped() const override;
  bool take_keyframe_request() override;
  std::uint32_t bit_rate(std::uint32_t ceiling) override;
  bool may_send(std::chrono::steady_clock::time_point now) override;
  void capturing(const CaptureRect& desktop) override;
  void status(std::string line) override;
  void frame(std::span<const std::uint8_t> access_unit) override;

 private:
  Hub& hub_;
};

// One attempt of the platform's pipeline for `hub`.
PipelineOutcome run_hub_hardware_pipeline(std::uint64_t monitor, const std::shared_ptr<Hub>& hub);

}  // namespace tamsvelo
