#include "stream/capture/encode_stage.hpp"

#include <chrono>
#include <utility>

#include "stream/encode/h264_encoder.hpp"
#include "stream/hub/hub.hpp"

namespace tamsvelo {

EncodeStage::EncodeStage(Hub& hub, H264Encoder& encoder, std::uint32_t out_width, std::uint32_t out_height,
                         std::uint32_t bit_rate)
    : hub_(hub), encoder_(encoder), out_width_(out_width), out_height_(out_height), bit_rate_(bit_rate) {
  thread_ = std::thread([this] { run(); });
}

EncodeStage::~EncodeStage() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Status EncodeStage::wait() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !setting_up_ && picture_ == nullptr; });
  return failure_;
}

void EncodeStage::submit(const std::uint8_t* i420, bool key_frame) {
  {
    std::lock_guard lock(mutex_);
    picture_ = i420;
    key_frame_ = key_frame;
  }
  wake_.notify_all();
}

std::optional<EncodeStage::Encoded> EncodeStage::take_encoded() {
  std::lock_guard lock(mutex_);
  return std::exchange(encoded_, std::nullopt);
}

Status EncodeStage::resize(std::uint32_t out_width, std::uint32_t out_height) {
  std::lock_guard lock(mutex_);
  out_width_ = out_width;
  out_height_ = out_height;
  return encoder_.initialize(out_width, out_height, bit_rate_);
}

void EncodeStage::run() {
  std::unique_lock lock(mutex_);
  const std::uint32_t first_width = out_width_, first_height = out_height_;
  lock.unlock();
  Status set_up = encoder_.initialized() ? Status{} : encoder_.initialize(first_width, first_height, bit_rate_);
  lock.lock();
  if (!set_up) failure_ = std::move(set_up);
  setting_up_ = false;
  wake_.notify_all();
  while (true) {
    wake_.wait(lock, [&] { return picture_ != nullptr || ending_; });
    if (picture_ == nullptr) return;  // ending with nothing in hand
    const std::uint8_t* picture = picture_;
    const bool key_frame = key_frame_;
    const std::uint32_t width = out_width_, height = out_height_;
    const bool failed = !failure_;
    lock.unlock();
    if (!failed) {
      // The encoder was set up with the capture path's own rate; its target follows the viewers'
      // paths, never above that rate. A key frame costs the same whatever the target (the
      // encoder's quantizer has a floor for it: ~100 KB for a 1080p desktop), so on a path cut
      // below that rate one every two seconds would take most of it and freeze the picture
      // each time; there the viewer's own requests (a loss NACKs could not heal, a new viewer,
      // a path that comes back) are the only key frames.
      const auto rate = static_cast<std::uint32_t>(hub_.budget.rate(bit_rate_));
      Status s = encoder_.set_bit_rate(rate);
      if (s) s = encoder_.set_periodic_key_frames(rate >= bit_rate_);
      if (s) s = encoder_.encode(picture, width, height, bit_rate_, key_frame, access_unit_);
      std::optional<Encoded> encoded;
      if (s && !access_unit_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        hub_.budget.spent(access_unit_.size(), now);
        publish_frame(hub_, access_unit_);
        encoded = Encoded{access_unit_.size(), key_frame, now};
      }
      lock.lock();
      if (encoded) encoded_ = encoded;
      if (!s) failure_ = std::move(s);
    } else {
      lock.lock();
    }
    picture_ = nullptr;
    wake_.notify_all();
  }
}

}  // namespace tamsvelo
