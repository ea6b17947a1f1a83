// No hardware encoder path exists on Linux: every attempt is a set-up failure, so the capture
// worker switches to the software path at once.
#include "platform/platform.hpp"

namespace tamsvelo {

PipelineOutcome run_hardware_pipeline(std::uint64_t, PipelineSink&) {
  return fail("하드웨어 H.264 인코더 없음");
}

}  // namespace tamsvelo
