#pragma once
// The software H.264 encoder (OpenH264), set up for screen content at 30 frames per second.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.hpp"

class ISVCEncoder;

namespace tamsvelo {

class H264Encoder {
 public:
  // WelsCreateSVCEncoder; failure: "OpenH264 초기화 실패: ..." with the library's error.
  static Result<std::unique_ptr<H264Encoder>> create();
  ~H264Encoder();  // Uninitialize (when initialised) and destroy
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool initialized() const { return initialized_; }
  // Parameters for an out_width x out_height picture at `bit_rate`; failure: "인코딩 실패: ...".
  // Called again, the encoder starts afresh: its next picture is a key frame.
  Status initialize(std::uint32_t out_width, std::uint32_t out_height, std::uint32_t bit_rate);
  // Encodes one tightly packed I420 picture of the initialised size (initialising first with
  // `bit_rate` when not yet done). `access_unit` receives every NAL unit of every layer in the
  // encoder's order, start codes included; it is empty when nothing was encoded.
  Status encode(const std::uint8_t* i420, std::uint32_t out_width, std::uint32_t out_height,
                std::uint32_t bit_rate, bool force_key_frame, std::vector<std::uint8_t>& access_unit);
  // The target bit rate from the next picture on (once initialised); failure: "인코딩 실패: ...".
  Status set_bit_rate(std::uint32_t bit_rate);
  std::uint32_t bit_rate() const { return bit_rate_; }
  // Whether the encoder makes a key frame of its own every `intra_period` pictures (as set up) or
  // only when asked (and at a scene change); failure: "인코딩 실패: ...".
  Status set_periodic_key_frames(bool periodic);
  static constexpr std::uint32_t intra_period = 60;

 private:
  explicit H264Encoder(ISVCEncoder* encoder) : encoder_(encoder) {}
  ISVCEncoder* encoder_;
  bool initialized_ = false;
  std::uint32_t bit_rate_ = 0;
  bool periodic_key_frames_ = true;
};

// The library's description of one of its return codes, naming the code.
std::string openh264_error_text(int code);

}  // namespace tamsvelo
