#pragma once
// Decoding encoded access units back into pictures in tests, with OpenH264's decoder.
#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/capture/h264_inspect.hpp"
#include "stream/hub/encoded_frame.hpp"

namespace tamsvelo::testing {

// Decodes Annex B access units one at a time and keeps the luma of the last picture.
class H264Decoder {
 public:
  H264Decoder() {
    WelsCreateDecoder(&dec_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&param);
  }
  ~H264Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // True when a picture came out; keeps its luma.
  bool decode(const EncodedFrame& f) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (dec_->DecodeFrameNoDelay(f.data(), static_cast<int>(f.size()), planes, &info) != dsErrorFree)
      return false;
    if (info.iBufferStatus != 1) return false;
    width = info.UsrData.sSystemBuffer.iWidth;
    height = info.UsrData.sSystemBuffer.iHeight;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    luma.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
      std::memcpy(&luma[std::size_t(y) * width], planes[0] + std::size_t(y) * stride, width);
    return true;
  }
  int luma_at(int x, int y) const { return luma[std::size_t(y) * width + x]; }

  // Decodes `frames` in order: which of them are IDR access units, and how many gave a picture.
  struct Run {
    std::vector<bool> idr;
    int decoded = 0;
  };
  Run decode_all(const std::vector<EncodedFrame>& frames) {
    Run run;
    for (const auto& frame : frames) {
      run.idr.push_back(is_idr(frame.bytes()));
      if (decode(frame)) ++run.decoded;
    }
    return run;
  }

  int width = 0, height = 0;
  std::vector<std::uint8_t> luma;

 private:
  ISVCDecoder* dec_ = nullptr;
};

}  // namespace tamsvelo::testing
