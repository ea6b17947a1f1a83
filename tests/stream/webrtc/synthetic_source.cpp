/*
 * Runs a fake capture source for tests that encodes generated pictures with OpenH264 and hands
 * them to a hub. A test calls configure_synthetic_source first, and each synthetic_worker copies
 * that setup under the mutex when it starts. The worker then sets the hub's geometry, builds the
 * encoder, and loops until the hub is stopped. Each pass draws a frame, encodes it, joins the
 * output into one bitstream, calls the publish observer and publishes the frame, then sleeps until
 * the next frame is due.
 */
#include "synthetic_source.hpp"

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsvelo::testing {
namespace {

// Guards the three config values below, which configure_synthetic_source writes and each starting
// worker reads.
std::mutex config_mutex;
SyntheticSpec config_spec;
PublishObserver config_publish;
StopObserver config_stop;

}  // namespace

void configure_synthetic_source(SyntheticSpec spec, PublishObserver on_publish, StopObserver on_stop) {
  std::lock_guard lock(config_mutex);
  config_spec = spec;
  config_publish = std::move(on_publish);
  config_stop = std::move(on_stop);
}

void synthetic_worker(std::shared_ptr<Hub> hub, std::uint64_t monitor) {
  SyntheticSpec spec;
  PublishObserver on_publish;
  StopObserver on_stop;
  {
    // The worker copies the setup once, so a later configure call does not change a worker that is
    // already running.
    std::lock_guard lock(config_mutex);
    spec = config_spec;
    on_publish = config_publish;
    on_stop = config_stop;
  }
  // Geometry is set before the encoder is tried, so it is set even when encoder setup fails below.
  hub->geometry.set(GeometryRect{true, 0, 0, spec.width, spec.height});

  ISVCEncoder* encoder = nullptr;
  // On either setup failure the worker returns at once and never calls on_stop.
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
    publish_status(*hub, "synthetic encoder unavailable");
    return;
  }
  SEncParamExt params;
  encoder->GetDefaultParams(&params);
  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = spec.width;
  params.iPicHeight = spec.height;
  params.iTargetBitrate = spec.bitrate;
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = static_cast<float>(spec.fps);
  // One forced intra frame every 60 frames, which is every two seconds at 30 fps.
  params.uiIntraPeriod = 60;
  params.bEnableFrameSkip = false;
  params.iSpatialLayerNum = 1;
  params.iMultipleThreadIdc = 1;
  params.sSpatialLayers[0].iVideoWidth = spec.width;
  params.sSpatialLayers[0].iVideoHeight = spec.height;
  params.sSpatialLayers[0].fFrameRate = static_cast<float>(spec.fps);
  params.sSpatialLayers[0].iSpatialBitrate = spec.bitrate;
  params.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (encoder->InitializeExt(&params) != 0) {
    WelsDestroySVCEncoder(encoder);
    publish_status(*hub, "synthetic encoder setup failed");
    return;
  }
  int trace = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  const int w = spec.width, h = spec.height;
  // In I420 each chroma plane is half the width and half the height, and the value 128 makes it
  // neutral grey. At 640x360 the luma plane holds 230400 bytes and each chroma plane holds 57600.
  std::vector<std::uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2), 128),
      v(u.size(), 128);
  std::vector<std::uint8_t> bitstream;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / spec.fps);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t counter = 0; !hub->stopped.load(); ++counter) {
    // A slowly moving gradient, and the counter's bits as blocks across the top.
    for (int row = 0; row < h; ++row)
      std::memset(&y[static_cast<size_t>(row) * w], static_cast<int>(64 + ((row + counter) % 128)), w);
    // Bit 0 is the leftmost block, and the blocks are clipped to the picture. At 640 wide only
    // 640/32 = 20 of the 24 bits are drawn. The levels 235 and 16 are video-range white and black.
    for (int bit = 0; bit < stamp_bits; ++bit) {
      const std::uint8_t level = (counter >> bit) & 1 ? 235 : 16;
      for (int row = 0; row < stamp_block && row < h; ++row)
        for (int col = bit * stamp_block; col < (bit + 1) * stamp_block && col < w; ++col)
          y[static_cast<size_t>(row) * w + col] = level;
    }
    // exchange clears the request, so one request forces exactly one intra frame.
    if (hub->keyframe_requested.exchange(false)) encoder->ForceIntraFrame(true);
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = picture.iStride[2] = w / 2;
    picture.pData[0] = y.data();
    picture.pData[1] = u.data();
    picture.pData[2] = v.data();
    // The timestamp is in milliseconds: frame 30 at 30 fps gives 1000.
    picture.uiTimeStamp = static_cast<long long>(counter) * 1000 / spec.fps;
    SFrameBSInfo info{};
    // A failed or skipped encode publishes nothing, but the counter still advances, so stamped
    // numbers can have gaps.
    if (encoder->EncodeFrame(&picture, &info) == cmResultSuccess && info.eFrameType != videoFrameTypeSkip) {
      bitstream.clear();
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int size = 0;
        // The layer's NAL units lie back to back from pBsBuf, so their summed lengths give the
        // bytes to copy.
        for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
        bitstream.insert(bitstream.end(), layer.pBsBuf, layer.pBsBuf + size);
      }
      // The observer sees the counter before the frame is published.
      if (on_publish) on_publish(monitor, counter);
      publish_frame(*hub, bitstream);
    }
    next += period;
    auto now = std::chrono::steady_clock::now();
    // When the worker falls behind, the schedule restarts from now instead of sending frames in a
    // burst to catch up.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  // on_stop runs only after the loop ends, once the encoder is destroyed.
  if (on_stop) on_stop(monitor);
}

}  // namespace tamsvelo::testing
