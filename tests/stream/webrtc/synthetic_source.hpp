#pragma once
// A capture worker for tests and benchmarks: encodes a generated picture with OpenH264 and
// publishes it through the hub like the real worker. Each picture carries its frame counter as a
// row of black and white blocks, so a viewer can tell which frame it shows.
#include <cstdint>
#include <functional>
#include <memory>

#include "stream/hub/hub.hpp"

namespace tamsvelo::testing {

struct SyntheticSpec {
  int width = 640;
  int height = 360;
  int fps = 30;
  int bitrate = 4'000'000;
};

// Called right before each publish with the frame counter.
using PublishObserver = std::function<void(std::uint64_t monitor, std::uint32_t counter)>;
// Called once when the worker sees its hub stopped.
using StopObserver = std::function<void(std::uint64_t monitor)>;

void configure_synthetic_source(SyntheticSpec spec, PublishObserver on_publish = {}, StopObserver on_stop = {});
// The worker body for set_capture_worker.
void synthetic_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor);

// Stamp geometry shared with the viewer-side reader: 24 bits, each a block of this size.
inline constexpr int stamp_bits = 24;
inline constexpr int stamp_block = 32;

}  // namespace tamsvelo::testing
