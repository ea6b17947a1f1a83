/*
 * Wraps one OpenH264 encoder instance. create makes the instance, initialize applies the
 * screen-content parameters, and encode turns one packed I420 picture into an access unit,
 * initialising on first use. bit_rate_ and periodic_key_frames_ mirror what the library was last
 * told, so set_bit_rate and set_periodic_key_frames skip calls that would change nothing. Library
 * failures become a Status built with openh264_error_text.
 */
#include "stream/encode/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace tamsvelo {

std::string openh264_error_text(int code) {
  const char* name = nullptr;
  switch (code) {
    case cmResultSuccess:
      name = "cmResultSuccess";
      break;
    case cmInitParaError:
      name = "cmInitParaError: 잘못된 매개변수";
      break;
    case cmUnknownReason:
      name = "cmUnknownReason: 알 수 없는 오류";
      break;
    case cmMallocMemeError:
      name = "cmMallocMemeError: 메모리 할당 실패";
      break;
    case cmInitExpected:
      name = "cmInitExpected: 초기화되지 않음";
      break;
    case cmUnsupportedData:
      name = "cmUnsupportedData: 지원하지 않는 데이터";
      break;
    default:
      break;
  }
  // Codes outside the listed cases get the generic text; the number is appended either way.
  std::string text = name ? name : "OpenH264 오류";
  return text + " (" + std::to_string(code) + ")";
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create() {
  ISVCEncoder* encoder = nullptr;
  int rc = WelsCreateSVCEncoder(&encoder);
  if (rc != 0 || encoder == nullptr) {
    // A nonzero result may still have produced an instance, which is destroyed here. A zero result
    // with no instance is reported as an allocation failure.
    if (encoder) WelsDestroySVCEncoder(encoder);
    return fail("OpenH264 초기화 실패: " + openh264_error_text(rc != 0 ? rc : cmMallocMemeError));
  }
  // Uses new rather than make_unique because the constructor is private.
  return std::unique_ptr<H264Encoder>(new H264Encoder(encoder));
}

H264Encoder::~H264Encoder() {
  if (initialized_) encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

Status H264Encoder::initialize(std::uint32_t out_width, std::uint32_t out_height, std::uint32_t bit_rate) {
  if (initialized_) {
    // An instance that is already set up is uninitialised before InitializeExt, so the encoder
    // starts afresh.
    encoder_->Uninitialize();
    initialized_ = false;
  }
  SEncParamExt p;
  // The struct is zeroed, then GetDefaultParams fills in the library defaults, which the fields
  // below override.
  std::memset(&p, 0, sizeof p);
  if (int rc = encoder_->GetDefaultParams(&p); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  const int w = static_cast<int>(out_width);
  const int h = static_cast<int>(out_height);
  const int rate = static_cast<int>(bit_rate);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = rate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = rate;
  layer.iMaxSpatialBitrate = rate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = intra_period;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // With frame skipping off, rate control may not drop pictures to hold the bit rate.
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  if (int rc = encoder_->InitializeExt(&p); rc != 0) return fail("인코딩 실패: " + openh264_error_text(rc));
  initialized_ = true;
  bit_rate_ = bit_rate;
  // Matches uiIntraPeriod above, so set_periodic_key_frames compares against the state the library
  // was actually given.
  periodic_key_frames_ = true;
  int trace = WELS_LOG_QUIET;
  if (int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  int format = videoFormatI420;
  if (int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  return {};
}

Status H264Encoder::set_bit_rate(std::uint32_t bit_rate) {
  // bit_rate_ changes only after the library accepts the value, so a failed change is tried again
  // by the next call with the same rate.
  if (!initialized_ || bit_rate == bit_rate_) return {};
  SBitrateInfo info;
  std::memset(&info, 0, sizeof info);
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = static_cast<int>(bit_rate);
  if (int rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &info); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  bit_rate_ = bit_rate;
  return {};
}

Status H264Encoder::set_periodic_key_frames(bool periodic) {
  if (!initialized_ || periodic == periodic_key_frames_) return {};
  // A period of 0 stops periodic IDR frames.
  int period = periodic ? static_cast<int>(intra_period) : 0;
  if (int rc = encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  periodic_key_frames_ = periodic;
  return {};
}

Status H264Encoder::encode(const std::uint8_t* i420, std::uint32_t out_width, std::uint32_t out_height,
                           std::uint32_t bit_rate, bool force_key_frame,
                           std::vector<std::uint8_t>& access_unit) {
  // Cleared first, so any failure leaves the access unit empty.
  access_unit.clear();
  if (!initialized_) {
    // out_width and out_height set the plane layout below, so they must match the size the encoder
    // was initialised with.
    if (Status s = initialize(out_width, out_height, bit_rate); !s) return s;
  }
  // Set before EncodeFrame so that this same picture is coded as a key frame.
  if (force_key_frame) encoder_->ForceIntraFrame(true);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  const int w = static_cast<int>(out_width);
  const int h = static_cast<int>(out_height);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = w;
  pic.iStride[1] = w / 2;
  pic.iStride[2] = w / 2;
  pic.iStride[3] = 0;
  auto* base = const_cast<unsigned char*>(i420);
  pic.pData[0] = base;
  // Packed layout: for 1280 x 720, U starts at 921600 and V at 1152000.
  pic.pData[1] = base + std::size_t(w) * h;
  pic.pData[2] = pic.pData[1] + std::size_t(w / 2) * (h / 2);
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (int rc = encoder_->EncodeFrame(&pic, &info); rc != 0)
    return fail("인코딩 실패: " + openh264_error_text(rc));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    // A layer's NAL units lie back to back in pBsBuf, so their summed lengths give one contiguous
    // copy. With no layers, access_unit stays empty.
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    access_unit.insert(access_unit.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return {};
}

}  // namespace tamsvelo
