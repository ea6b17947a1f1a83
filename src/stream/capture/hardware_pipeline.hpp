#pragma once
// The hardware capture-and-encode pipeline of one monitor, run on the hub's capture thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamsvelo {

struct Hub;

struct PipelineError {
  // True for a failure while frames were flowing (worth a restart); false for a set-up failure.
  bool restartable = false;
  // The failing call's message and its code, e.g. "... (0x80070057)".
  std::string text;
};

// std::nullopt: the pipeline ended because the hub was stopped.
using PipelineOutcome = std::optional<PipelineError>;

// One attempt: set-up, then frames until the hub is stopped or a call fails.
PipelineOutcome run_hardware_pipeline(std::uint64_t monitor, const std::shared_ptr<Hub>& hub);

using HardwarePipeline =
    std::function<PipelineOutcome(std::uint64_t monitor, const std::shared_ptr<Hub>& hub)>;

// "<message> (0x%08X)", or only the code when the message is empty.
std::string error_text_with_code(std::string message, std::uint32_t code);

}  // namespace tamsvelo
