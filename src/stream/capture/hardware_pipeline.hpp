#pragma once
// The hardware capture-and-encode pipeline as the capture worker calls it (run_hardware_pipeline
// is the platform's).
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace tamsvelo {

using HardwarePipeline =
    std::function<PipelineOutcome(std::uint64_t monitor, const std::shared_ptr<Hub>& hub)>;

}  // namespace tamsvelo
