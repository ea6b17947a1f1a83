#pragma once
// The hardware pipeline's arithmetic and texts, apart from the GPU calls: which output it takes,
// how a failed call becomes the worker's failure, the sample clock and the order in which the
// texture ring is used. Plain rules, built on every platform so that their tests run everywhere.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tamsvelo::windows {

inline constexpr std::uint32_t e_fail = 0x80004005;
inline constexpr std::uint32_t e_invalidarg = 0x80070057;
// MF_E_TOPO_CODEC_NOT_FOUND: no transform for the asked-for conversion.
inline constexpr std::uint32_t mf_e_no_encoder = 0xC00D36D5;

inline constexpr std::size_t ring_slots = 4;
// 60 frames per second in 100-nanosecond units.
inline constexpr std::int64_t sample_duration = 166'666;

// A failed call during set-up: `other`, or `invalid_argument` for E_INVALIDARG (retried by the
// worker); the text is "<message> (0x%08X)".
Failure setup_failure(std::string message, std::uint32_t code);
// A failed call while frames flow: always restartable.
Failure frame_failure(std::string message, std::uint32_t code);

// The failures the pipeline raises itself.
Failure no_monitor_failure();   // "모니터 없음" with E_FAIL
Failure no_encoder_failure();   // "하드웨어 H.264 인코더 없음" with its code

// The output to capture among outputs whose top-left corners are given in list order: `index`
// when within the list, else the first at (0, 0), else the first; none for an empty list.
struct OutputOrigin {
  std::int32_t left = 0;
  std::int32_t top = 0;
};
std::optional<std::size_t> choose_output(std::uint64_t index, const std::vector<OutputOrigin>& origins);

// Presentation time of frame `n`: n × 10,000,000 / 60 in 100-nanosecond units, integer division.
std::int64_t sample_time(std::uint64_t n);

// The encoder's friendly name: "?" when it could not be read, empty when it is not valid UTF-16.
std::string encoder_name(const std::optional<std::u16string>& attribute);

// "화면 W×H → 전송 W×H · 인코더 NAME", published once the pipeline streams.
std::string ready_line(std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                       std::uint32_t out_height, const std::string& encoder);

// The four texture slots used in turn. Each frame is captured into the current slot; when the
// desktop has no new image, the latest image is copied into it, so that a still screen is sent
// again at the full frame rate.
class TextureRing {
 public:
  struct Capture {
    std::size_t slot = 0;                    // where this frame's picture is
    std::optional<std::size_t> copy_from;    // the slot whose picture to copy into it first
    bool operator==(const Capture&) const = default;
  };
  // For the frame about to be fed: where its picture goes and what to copy.
  Capture capture(bool new_image);
  // After the frame has been fed.
  void advance() { current_ = (current_ + 1) % ring_slots; }
  std::size_t current() const { return current_; }
  std::size_t latest() const { return latest_; }

 private:
  std::size_t current_ = 0;
  std::size_t latest_ = 0;
};

}  // namespace tamsvelo::windows
