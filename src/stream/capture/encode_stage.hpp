#pragma once
// The software path's encoder on a thread of its own: while it encodes one picture, the capture
// thread already grabs and converts the next, so a large monitor's capture and conversion no
// longer add to the encoder's time per frame. The thread also sets the encoder up, and the first
// picture is grabbed and converted meanwhile: both fill tens of megabytes of fresh memory, which
// is slow to touch for the first time on some machines, and a new viewer waits for both.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace tamsvelo {

class H264Encoder;
struct Hub;

class EncodeStage {
 public:
  // `encoder` and `hub` outlive the stage. An encoder not yet initialised is set up for
  // out_width x out_height at `bit_rate` before the first picture.
  EncodeStage(Hub& hub, H264Encoder& encoder, std::uint32_t out_width, std::uint32_t out_height,
              std::uint32_t bit_rate);
  // Finishes the picture in hand, then ends the thread.
  ~EncodeStage();
  EncodeStage(const EncodeStage&) = delete;
  EncodeStage& operator=(const EncodeStage&) = delete;

  // Waits until the encoder is set up and the picture handed over last has been encoded and
  // published; the failure of either, if one failed (the stage then takes no further picture).
  Status wait();
  // Hands over a tightly packed I420 picture, which stays untouched by the caller until wait()
  // returns. Call only after wait().
  void submit(const std::uint8_t* i420, bool key_frame);

  // What became of the last picture handed over, once: how large it came out, whether a key frame
  // was asked for, and when it was done. None when nothing was published since the last call.
  // Call only after wait().
  struct Encoded {
    std::size_t bytes = 0;
    bool key_frame_asked = false;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Encoded> take_encoded();

  // Pictures of out_width x out_height from the next one on: the encoder starts afresh at that
  // size with its settings otherwise unchanged, so the next picture is a key frame. Call only
  // after wait().
  Status resize(std::uint32_t out_width, std::uint32_t out_height);

 private:
  void run();

  Hub& hub_;
  H264Encoder& encoder_;
  std::uint32_t out_width_, out_height_;
  const std::uint32_t bit_rate_;
  std::optional<Encoded> encoded_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::uint8_t* picture_ = nullptr;  // in hand while not null
  bool key_frame_ = false;
  bool setting_up_ = true;
  bool ending_ = false;
  Status failure_;
  std::vector<std::uint8_t> access_unit_;
  std::thread thread_;
};

}  // namespace tamsvelo
