// No hardware encoder path exists on Linux yet: every attempt is a set-up failure, so the capture
// worker switches to the software path at once.
#include "stream/capture/hardware_pipeline.hpp"

namespace tamsvelo {

PipelineOutcome run_hardware_pipeline(std::uint64_t, const std::shared_ptr<Hub>&) {
  constexpr std::uint32_t no_encoder = 0xC00D36D5;  // MF_E_TOPO_CODEC_NOT_FOUND
  return PipelineError{false, error_text_with_code("하드웨어 H.264 인코더 없음", no_encoder)};
}

}  // namespace tamsvelo
