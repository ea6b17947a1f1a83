// The hardware path: desktop duplication on the monitor's adapter, a Direct3D 11 video processor
// that scales and converts BGRA to NV12 in a ring of four textures, and the adapter's asynchronous
// Media Foundation H.264 encoder working on the same device. Only encoded bytes reach the CPU.
#include <windows.h>
#include <codecapi.h>
#include <d3d10.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <strmif.h>  // ICodecAPI
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/dxgi_outputs.hpp"
#include "platform/windows/pipeline_rules.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace {

using Microsoft::WRL::ComPtr;
using windows::TextureRing;

// Not in every SDK's headers: the adapter an MFTEnum2 search is limited to.
const GUID mft_enum_adapter_luid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
// ICodecAPI's interface id; the cross compiler's headers declare it without defining it.
const IID codec_api_iid = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
using MFTEnum2Function = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
                                          IMFAttributes*, IMFActivate***, UINT32*);

// One feed tick is 16,666,000 ns, about 16.67 ms, so sixty ticks make roughly one second; this
// matches the 60/1 frame rates given to the video processor and to both media types.
constexpr auto feed_period = std::chrono::nanoseconds(16'666'000);
// How often a wait for the encoder's next event asks whether the pipeline is to end.
constexpr DWORD stop_check_ms = 100;

// One ring entry: a BGRA texture at monitor size that receives the duplicated desktop, with the
// view the video processor reads from it, and an NV12 texture at the encoded size, with the view
// it writes. The NV12 texture is what a sample hands to the encoder.
struct Slot {
  ComPtr<ID3D11Texture2D> input;
  ComPtr<ID3D11VideoProcessorInputView> input_view;
  ComPtr<ID3D11Texture2D> output;
  ComPtr<ID3D11VideoProcessorOutputView> output_view;
};

// Receives the transform's events one at a time (BeginGetEvent), so that the capture thread can
// wait for them with a limit and notice the end asked for even when the encoder falls silent. Counted
// like any COM object: an answer that comes late, after the pipeline has gone, still finds it.
class EventWaiter final : public IMFAsyncCallback {
 public:
  // Attach takes over the count of 1 that refs_ starts with, adding none, so the returned pointer
  // holds the only reference and the last Release deletes the waiter.
  static ComPtr<EventWaiter> make() {
    ComPtr<EventWaiter> waiter;
    waiter.Attach(new EventWaiter);
    return waiter;
  }
  // False when CreateEventW failed; set_up checks this before any wait is attempted.
  bool valid() const { return ready_ != nullptr; }

  // Only IUnknown and IMFAsyncCallback are answered, both with the same pointer, which gets one
  // added reference.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
      *out = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // E_NOTIMPL tells Media Foundation to use its default work queue and flags for this callback.
  STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  // Runs on a Media Foundation thread once the requested event is ready: the event and
  // EndGetEvent's status are stored before ready_ is signalled, so next() reads them only after
  // they are set.
  STDMETHODIMP Invoke(IMFAsyncResult* result) override {
    event_.Reset();
    status_ = generator_->EndGetEvent(result, event_.GetAddressOf());
    SetEvent(ready_);
    return S_OK;
  }

  // Waits for the next event; S_FALSE when the sink said stop meanwhile (the request stays
  // outstanding until the transform is shut down).
  HRESULT next(IMFMediaEventGenerator* generator, const PipelineSink& sink, MediaEventType& type) {
    // pending_ keeps at most one BeginGetEvent outstanding: after an S_FALSE return the request is
    // still open, and a later call waits on that same request instead of issuing a second.
    if (!pending_) {
      generator_ = generator;
      if (HRESULT hr = generator->BeginGetEvent(this, nullptr); FAILED(hr)) return hr;
      pending_ = true;
    }
    // Polls in 100 ms steps; a stop seen while no event has arrived returns S_FALSE and leaves
    // pending_ set.
    while (WaitForSingleObject(ready_, stop_check_ms) == WAIT_TIMEOUT)
      if (sink.stopped()) return S_FALSE;
    // The auto-reset event was consumed by the wait, so the request is finished and the next call
    // issues a new one.
    pending_ = false;
    if (FAILED(status_)) return status_;
    if (!event_) return E_POINTER;
    return event_->GetType(&type);
  }

 private:
  // Auto-reset and initially unsignalled, so each Invoke releases exactly one wait; a null handle
  // from a failed creation is what valid() reports.
  EventWaiter() : ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~EventWaiter() {
    if (ready_) CloseHandle(ready_);
  }

  HANDLE ready_;
  LONG refs_ = 1;
  ComPtr<IMFMediaEventGenerator> generator_;  // kept for a late answer
  ComPtr<IMFMediaEvent> event_;
  HRESULT status_ = S_OK;
  bool pending_ = false;
};

// COM and Media Foundation for the duration of one attempt.
class MediaFoundationScope {
 public:
  // Each flag is set only after its call succeeded, so the destructor undoes just what started, MF
  // before COM. An S_FALSE from CoInitializeEx counts as success and is balanced by CoUninitialize
  // like S_OK.
  HRESULT start() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return hr;
    com_ = true;
    hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) return hr;
    mf_ = true;
    return S_OK;
  }
  ~MediaFoundationScope() {
    if (mf_) MFShutdown();
    if (com_) CoUninitialize();
  }

 private:
  bool com_ = false;
  bool mf_ = false;
};

// A VT_UI4 VARIANT for ICodecAPI::SetValue; it owns nothing, so no VariantClear is needed.
VARIANT uint_variant(ULONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// One capture-and-encode attempt: set_up acquires every resource in order, frames() runs until the
// sink stops or a call fails, and the destructor releases everything, whether setup finished or
// not.
class Pipeline {
 public:
  Pipeline(std::uint64_t monitor, PipelineSink& sink) : monitor_(monitor), sink_(sink) {}

  ~Pipeline() {
    // The transform is shut down first: it holds the device through the manager and may still
    // own an event request of ours.
    if (transform_) {
      // End of stream and then Shutdown also end the waiter's outstanding event request before the
      // interfaces below are released.
      transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
      if (ComPtr<IMFShutdown> shutdown; SUCCEEDED(transform_.As(&shutdown))) shutdown->Shutdown();
    }
    codec_.Reset();
    manager_.Reset();
    events_.Reset();
    transform_.Reset();
    video_context_.Reset();
    processor_.Reset();
    // Each slot is replaced by an empty one, releasing its textures and views before the device
    // they were created on.
    for (auto& s : ring_) s = Slot{};
    context_.Reset();
    device_.Reset();
    duplication_.Reset();
  }

  // A stop asked for during setup ends the attempt without a failure and before any picture is
  // fed.
  PipelineOutcome run() {
    if (auto failure = set_up()) return failure;
    if (sink_.stopped()) return std::nullopt;
    return frames();
  }

 private:
  // Both helpers carry the HRESULT's text and its raw code as unsigned; setup() marks a failure
  // before streaming, loop() one during it.
  static PipelineError setup(HRESULT hr) {
    return windows::setup_failure(windows::hresult_message(hr), static_cast<std::uint32_t>(hr));
  }
  static PipelineError loop(HRESULT hr) {
    return windows::frame_failure(windows::hresult_message(hr), static_cast<std::uint32_t>(hr));
  }

  // Each failing step returns at once; whatever was acquired so far stays in members and is
  // released by the destructor.
  std::optional<PipelineError> set_up() {
    auto outputs = windows::enumerate_outputs();
    if (!outputs) return outputs.failure();
    std::vector<windows::OutputOrigin> origins;
    for (const auto& e : *outputs)
      origins.push_back({static_cast<std::int32_t>(e.output_desc.DesktopCoordinates.left),
                         static_cast<std::int32_t>(e.output_desc.DesktopCoordinates.top)});
    // nullopt when no output matches the requested monitor, reported as its own failure rather
    // than an HRESULT.
    auto chosen = windows::choose_output(monitor_, origins);
    if (!chosen) return windows::no_monitor_failure();
    windows::OutputEntry entry = std::move((*outputs)[*chosen]);
    // Dropping the other entries releases their adapters and outputs; only the chosen one is kept.
    outputs->clear();
    const RECT desktop = entry.output_desc.DesktopCoordinates;
    // Size from desktop coordinates: an output spanning left 1920 to right 3840 is 1920 wide.
    width_ = static_cast<std::uint32_t>(desktop.right - desktop.left);
    height_ = static_cast<std::uint32_t>(desktop.bottom - desktop.top);

    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    // The device is created on the chosen output's adapter because DuplicateOutput needs a device
    // on the adapter that owns the output; only feature level 11_0 is accepted, and VIDEO_SUPPORT
    // is required for the video device interfaces used below.
    HRESULT hr = D3D11CreateDevice(entry.adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, &level, 1,
                                   D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, context_.GetAddressOf());
    if (FAILED(hr)) return setup(hr);
    if (!device_ || !context_) return setup(E_POINTER);

    ComPtr<ID3D10Multithread> multithread;
    if (hr = device_.As(&multithread); FAILED(hr)) return setup(hr);
    // The encoder reaches this device through the manager from its own threads while this thread
    // uses the immediate context, so calls on the device must be serialised.
    multithread->SetMultithreadProtected(TRUE);

    ComPtr<IDXGIOutput1> output1;
    if (hr = entry.output.As(&output1); FAILED(hr)) return setup(hr);
    if (hr = output1->DuplicateOutput(device_.Get(), duplication_.GetAddressOf()); FAILED(hr)) return setup(hr);
    if (!duplication_) return setup(E_POINTER);
    output1.Reset();
    // The adapter LUID is kept for the encoder search; resetting entry releases its adapter and
    // output.
    entry_luid_ = entry.adapter_desc.AdapterLuid;
    entry = {};

    // The sink chooses encoded size and bit rate from the monitor size; the encoder's current rate
    // starts at that ceiling.
    const PipelineSink::Encoding encoding = sink_.encoding(width_, height_);
    out_width_ = encoding.width;
    out_height_ = encoding.height;
    bit_rate_ = encoding.bit_rate;
    encoder_rate_ = bit_rate_;

    ComPtr<ID3D11VideoDevice> video_device;
    if (hr = device_.As(&video_device); FAILED(hr)) return setup(hr);
    if (hr = context_.As(&video_context_); FAILED(hr)) return setup(hr);
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {60, 1};
    content.InputWidth = width_;
    content.InputHeight = height_;
    content.OutputFrameRate = {60, 1};
    content.OutputWidth = out_width_;
    content.OutputHeight = out_height_;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    if (hr = video_device->CreateVideoProcessorEnumerator(&content, enumerator.GetAddressOf()); FAILED(hr))
      return setup(hr);
    if (!enumerator) return setup(E_POINTER);
    if (hr = video_device->CreateVideoProcessor(enumerator.Get(), 0, processor_.GetAddressOf()); FAILED(hr))
      return setup(hr);
    if (!processor_) return setup(E_POINTER);

    // Every slot gets its own complete set of textures and views; any failure leaves the partly
    // filled ring for the destructor.
    for (Slot& slot : ring_) {
      D3D11_TEXTURE2D_DESC in{};
      in.Width = width_;
      in.Height = height_;
      in.MipLevels = 1;
      in.ArraySize = 1;
      in.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      in.SampleDesc = {1, 0};
      in.Usage = D3D11_USAGE_DEFAULT;
      in.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
      if (hr = device_->CreateTexture2D(&in, nullptr, slot.input.GetAddressOf()); FAILED(hr)) return setup(hr);
      D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_view{};
      in_view.FourCC = 0;
      in_view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
      in_view.Texture2D = {0, 0};
      if (hr = video_device->CreateVideoProcessorInputView(slot.input.Get(), enumerator.Get(), &in_view,
                                                           slot.input_view.GetAddressOf());
          FAILED(hr))
        return setup(hr);
      // The output texture starts from the input description and changes only size, format and
      // bind flags.
      D3D11_TEXTURE2D_DESC outd = in;
      outd.Width = out_width_;
      outd.Height = out_height_;
      outd.Format = DXGI_FORMAT_NV12;
      outd.BindFlags = D3D11_BIND_RENDER_TARGET;
      if (hr = device_->CreateTexture2D(&outd, nullptr, slot.output.GetAddressOf()); FAILED(hr)) return setup(hr);
      D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_view{};
      out_view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
      out_view.Texture2D.MipSlice = 0;
      if (hr = video_device->CreateVideoProcessorOutputView(slot.output.Get(), enumerator.Get(), &out_view,
                                                            slot.output_view.GetAddressOf());
          FAILED(hr))
        return setup(hr);
      // Catches a call that reported success without producing an object.
      if (!slot.input || !slot.input_view || !slot.output || !slot.output_view) return setup(E_POINTER);
    }

    // The whole monitor is stretched onto the whole output, so scaling happens here: 2560x1440
    // captured into 1920x1080 output, for instance.
    const RECT source{0, 0, static_cast<LONG>(width_), static_cast<LONG>(height_)};
    const RECT target{0, 0, static_cast<LONG>(out_width_), static_cast<LONG>(out_height_)};
    video_context_->VideoProcessorSetStreamSourceRect(processor_.Get(), 0, TRUE, &source);
    video_context_->VideoProcessorSetStreamDestRect(processor_.Get(), 0, TRUE, &target);
    video_context_->VideoProcessorSetOutputTargetRect(processor_.Get(), TRUE, &target);
    video_context_->VideoProcessorSetStreamFrameFormat(processor_.Get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Only these local references are dropped; processor_ and the ring's views stay in use.
    enumerator.Reset();
    video_device.Reset();

    // COM and Media Foundation start only after Direct3D setup, and media_ keeps them running
    // until the Pipeline is destroyed.
    if (hr = media_.start(); FAILED(hr)) return setup(hr);

    // On success activate_ and encoder_name_ are filled.
    if (auto failure = find_encoder(entry_luid_)) return failure;

    if (hr = activate_->ActivateObject(IID_PPV_ARGS(transform_.GetAddressOf())); FAILED(hr)) return setup(hr);
    if (!transform_) return setup(E_POINTER);
    activate_.Reset();
    {
      ComPtr<IMFAttributes> attributes;
      if (hr = transform_->GetAttributes(attributes.GetAddressOf()); FAILED(hr)) return setup(hr);
      if (!attributes) return setup(E_POINTER);
      // An asynchronous transform refuses other calls until unlocked, so this comes before any
      // other call on it.
      if (hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE); FAILED(hr)) return setup(hr);
      if (hr = attributes->SetUINT32(MF_LOW_LATENCY, TRUE); FAILED(hr)) return setup(hr);
    }

    UINT token = 0;
    // The manager wraps device_ with the token, and SET_D3D_MANAGER lets the encoder read the
    // ring's NV12 textures directly on the GPU.
    if (hr = MFCreateDXGIDeviceManager(&token, manager_.GetAddressOf()); FAILED(hr)) return setup(hr);
    if (!manager_) return setup(E_POINTER);
    if (hr = manager_->ResetDevice(device_.Get(), token); FAILED(hr)) return setup(hr);
    if (hr = transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager_.Get()));
        FAILED(hr))
      return setup(hr);

    {
      ComPtr<IMFMediaType> type;
      if (hr = MFCreateMediaType(type.GetAddressOf()); FAILED(hr)) return setup(hr);
      // The chain stops at the first failing setter, and hr keeps that call's code. The output
      // type is set before the input type because encoders of this kind offer input types only
      // once their output type is known.
      if (FAILED(hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
          FAILED(hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)) ||
          FAILED(hr = type->SetUINT32(MF_MT_AVG_BITRATE, bit_rate_)) ||
          FAILED(hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, out_width_, out_height_)) ||
          FAILED(hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 60, 1)) ||
          FAILED(hr = MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)) ||
          FAILED(hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)) ||
          FAILED(hr = type->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High)) ||
          FAILED(hr = transform_->SetOutputType(0, type.Get(), 0)))
        return setup(hr);
    }
    {
      ComPtr<IMFMediaType> type;
      if (hr = MFCreateMediaType(type.GetAddressOf()); FAILED(hr)) return setup(hr);
      if (FAILED(hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
          FAILED(hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12)) ||
          FAILED(hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, out_width_, out_height_)) ||
          FAILED(hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 60, 1)) ||
          FAILED(hr = MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)) ||
          FAILED(hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)) ||
          FAILED(hr = transform_->SetInputType(0, type.Get(), 0)))
        return setup(hr);
    }

    // A GOP of 60 at 60 frames per second puts a keyframe about once a second; zero B-frames means
    // pictures are never reordered.
    if (SUCCEEDED(transform_->QueryInterface(codec_api_iid, reinterpret_cast<void**>(codec_.GetAddressOf()))) &&
        codec_) {
      // Each setting is a wish: an encoder that refuses one still encodes.
      VARIANT low_latency;
      VariantInit(&low_latency);
      low_latency.vt = VT_BOOL;
      low_latency.boolVal = VARIANT_TRUE;
      VARIANT cbr = uint_variant(eAVEncCommonRateControlMode_CBR);
      VARIANT mean = uint_variant(bit_rate_);
      VARIANT gop = uint_variant(60);
      VARIANT b_frames = uint_variant(0);
      codec_->SetValue(&CODECAPI_AVLowLatencyMode, &low_latency);
      codec_->SetValue(&CODECAPI_AVEncCommonRateControlMode, &cbr);
      codec_->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &mean);
      codec_->SetValue(&CODECAPI_AVEncMPVGOPSize, &gop);
      codec_->SetValue(&CODECAPI_AVEncMPVDefaultBPictureCount, &b_frames);
    }

    // Streaming begins only after both types are set; from here the transform sends NeedInput and
    // HaveOutput events.
    if (hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr)) return setup(hr);
    if (hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr)) return setup(hr);
    if (hr = transform_.As(&events_); FAILED(hr)) return setup(hr);
    // The waiter was created with the Pipeline; an event that could not be created is reported as
    // out of memory.
    if (!waiter_ || !waiter_->valid()) return setup(E_OUTOFMEMORY);

    // The sink learns the captured rectangle in desktop coordinates, then gets the ready line with
    // both sizes and the encoder's name.
    sink_.capturing(CaptureRect{static_cast<std::int32_t>(desktop.left), static_cast<std::int32_t>(desktop.top),
                                static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
    sink_.status(windows::ready_line(width_, height_, out_width_, out_height_, encoder_name_));
    return std::nullopt;
  }

  // GetModuleHandleW only finds an already loaded module; mfplat.dll is loaded by then because
  // MFStartup, just called, comes from it.
  std::optional<PipelineError> find_encoder(const LUID& luid) {
    // Looked up at run time: systems before Windows 10 (and some compatibility layers) lack it,
    // which is one more way of having no hardware encoder.
    HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
    auto enumerate = mfplat ? reinterpret_cast<MFTEnum2Function>(
                                  reinterpret_cast<void*>(GetProcAddress(mfplat, "MFTEnum2")))
                            : nullptr;
    if (!enumerate) return windows::no_encoder_failure();
    ComPtr<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(attributes.GetAddressOf(), 1);
    if (FAILED(hr)) return setup(hr);
    // The LUID blob limits the search to encoders on the adapter that holds device_, so NV12
    // textures never leave that GPU.
    if (hr = attributes->SetBlob(mft_enum_adapter_luid, reinterpret_cast<const UINT8*>(&luid), sizeof luid);
        FAILED(hr))
      return setup(hr);
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    hr = enumerate(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                   &output, attributes.Get(), &found, &count);
    if (FAILED(hr)) return setup(hr);
    // Only the entry at index 0 is kept, and only if it is non-null; every other activator is
    // released and the array itself is freed.
    for (UINT32 i = 0; i < count; ++i) {
      if (i == 0 && found[i]) activate_.Attach(found[i]);
      else if (found[i]) found[i]->Release();
    }
    CoTaskMemFree(found);
    if (!activate_) return windows::no_encoder_failure();
    wchar_t* name = nullptr;
    UINT32 length = 0;
    std::optional<std::u16string> attribute;
    // The friendly name is optional: length counts UTF-16 units without the terminator, and
    // encoder_name is given nullopt when the name could not be read.
    if (SUCCEEDED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length)) && name) {
      attribute = std::u16string(reinterpret_cast<const char16_t*>(name), length);
      CoTaskMemFree(name);
    }
    encoder_name_ = windows::encoder_name(attribute);
    return std::nullopt;
  }

  // Per pass: follow the send budget, pass on a keyframe request, drain output until the encoder
  // asks for input, pace to the tick, and feed one picture when the sink allows.
  PipelineOutcome frames() {
    using clock = std::chrono::steady_clock;
    // The deadline starts at now, so the first picture is not delayed.
    auto deadline = clock::now();
    TextureRing ring;
    std::uint64_t n = 0;
    bool need_input = false;
    while (true) {
      follow_send_budget();
      if (sink_.take_keyframe_request() && codec_) {
        VARIANT one = uint_variant(1);
        codec_->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &one);
      }
      // need_input survives a skipped tick: the encoder asks once per picture, so waiting for
      // another NeedInput after skipping would block until the stop check.
      while (!need_input) {
        MediaEventType type = MEUnknown;
        HRESULT hr = waiter_->next(events_.Get(), sink_, type);
        if (hr == S_FALSE) return std::nullopt;
        if (FAILED(hr)) return loop(hr);
        if (type == METransformHaveOutput) {
          if (auto failure = drain_output()) return failure;
        } else if (type == METransformNeedInput) {
          need_input = true;
        }
      }

      auto now = clock::now();
      if (now < deadline) {
        std::this_thread::sleep_until(deadline);
        now = clock::now();
      }
      // A late tick schedules the next one from now instead of catching up: with deadline 100 ms
      // and now 130 ms, the next deadline is 146.67 ms rather than 116.67 ms.
      deadline = std::max(deadline, now) + feed_period;
      // While what was sent has not drained at the viewers' rate, no picture is fed (the encoder
      // keeps asking for one until a tick may send): a picture the path cannot carry is lost anyway.
      if (!sink_.may_send(now)) {
        if (sink_.stopped()) return std::nullopt;
        continue;
      }

      bool new_image = false;
      DXGI_OUTDUPL_FRAME_INFO info{};
      ComPtr<IDXGIResource> resource;
      // A zero timeout never blocks; DXGI_ERROR_WAIT_TIMEOUT means the screen has not changed, and
      // the ring then supplies an earlier image.
      HRESULT hr = duplication_->AcquireNextFrame(0, &info, resource.GetAddressOf());
      const std::size_t slot = ring.current();
      if (SUCCEEDED(hr)) {
        // A zero LastPresentTime means only pointer or metadata changed, so there is no new
        // desktop image to copy.
        if (info.LastPresentTime.QuadPart != 0) {
          ComPtr<ID3D11Texture2D> texture;
          if (FAILED(hr = resource.As(&texture))) {
            // The frame is released even on failure, since the duplication hands out one frame at
            // a time.
            duplication_->ReleaseFrame();
            return loop(hr);
          }
          context_->CopyResource(ring_[slot].input.Get(), texture.Get());
          new_image = true;
        }
        resource.Reset();
        if (hr = duplication_->ReleaseFrame(); FAILED(hr)) return loop(hr);
      } else if (hr != DXGI_ERROR_WAIT_TIMEOUT) {
        return loop(hr);
      }
      // The ring names the slot to convert and, when copy_from is set, the slot whose input is
      // copied into it first.
      TextureRing::Capture capture = ring.capture(new_image);
      if (capture.copy_from)
        context_->CopyResource(ring_[capture.slot].input.Get(), ring_[*capture.copy_from].input.Get());

      D3D11_VIDEO_PROCESSOR_STREAM stream{};
      stream.Enable = TRUE;
      stream.pInputSurface = ring_[capture.slot].input_view.Get();
      // One blit scales the BGRA input and converts it to NV12 in the same slot's output texture.
      if (hr = video_context_->VideoProcessorBlt(processor_.Get(), ring_[capture.slot].output_view.Get(), 0, 1,
                                                 &stream);
          FAILED(hr))
        return loop(hr);

      ComPtr<IMFMediaBuffer> buffer;
      ComPtr<IMFSample> sample;
      // The sample wraps the GPU texture without a CPU copy; a failure at any step, including
      // ProcessInput, ends the attempt.
      if (FAILED(hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), ring_[capture.slot].output.Get(), 0,
                                                FALSE, buffer.GetAddressOf())) ||
          FAILED(hr = MFCreateSample(sample.GetAddressOf())) || FAILED(hr = sample->AddBuffer(buffer.Get())) ||
          FAILED(hr = sample->SetSampleTime(windows::sample_time(n))) ||
          FAILED(hr = sample->SetSampleDuration(windows::sample_duration)) ||
          FAILED(hr = transform_->ProcessInput(0, sample.Get(), 0)))
        return loop(hr);
      // Cleared only after a successful ProcessInput, so the next pass waits for the encoder's
      // next request.
      need_input = false;

      ring.advance();
      // n counts only pictures actually fed, so sample times advance one step per fed picture, not
      // per tick.
      ++n;
      if (sink_.stopped()) return std::nullopt;
    }
  }

  // The encoder's mean rate follows the sink's send budget (the slowest viewer's path), never above
  // the rate it was set up with. An encoder that refuses the change keeps its rate; the budget's
  // skipped pictures still hold what is sent to the path.
  void follow_send_budget() {
    // The sink derives the target from the ceiling; an unchanged target makes no encoder call.
    const std::uint32_t target = sink_.bit_rate(bit_rate_);
    if (!codec_ || target == encoder_rate_) return;
    VARIANT mean = uint_variant(target);
    // encoder_rate_ changes only when the encoder accepts, so a refused target is offered again on
    // every later pass.
    if (SUCCEEDED(codec_->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &mean))) encoder_rate_ = target;
  }

  // Called once per HaveOutput event. pSample is left null so the transform supplies its own
  // sample, which Attach takes over; any event collection it returns is released.
  std::optional<PipelineError> drain_output() {
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    DWORD status = 0;
    HRESULT hr = transform_->ProcessOutput(0, 1, &out, &status);
    ComPtr<IMFSample> sample;
    sample.Attach(out.pSample);
    if (out.pEvents) out.pEvents->Release();
    if (FAILED(hr)) return loop(hr);
    // A successful call without a sample delivers nothing.
    if (!sample) return std::nullopt;
    ComPtr<IMFMediaBuffer> buffer;
    // A contiguous buffer lets one span hold the whole encoded picture; the span is valid only
    // until Unlock, so the sink must use or copy it inside frame().
    if (hr = sample->ConvertToContiguousBuffer(buffer.GetAddressOf()); FAILED(hr)) return loop(hr);
    BYTE* data = nullptr;
    DWORD length = 0;
    if (hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return loop(hr);
    sink_.frame(std::span<const std::uint8_t>(data, length));
    if (hr = buffer->Unlock(); FAILED(hr)) return loop(hr);
    return std::nullopt;
  }

  std::uint64_t monitor_;
  PipelineSink& sink_;
  MediaFoundationScope media_;  // ends after every interface below is released
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  // Sized by windows::ring_slots, the same count the TextureRing indexes.
  std::array<Slot, windows::ring_slots> ring_;
  ComPtr<ID3D11VideoProcessor> processor_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ICodecAPI> codec_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<IMFTransform> transform_;
  // Held only between find_encoder and ActivateObject.
  ComPtr<IMFActivate> activate_;
  std::string encoder_name_;
  LUID entry_luid_{};
  // Created with the Pipeline; set_up checks it before streaming starts.
  ComPtr<EventWaiter> waiter_ = EventWaiter::make();
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t out_width_ = 0;
  std::uint32_t out_height_ = 0;
  std::uint32_t bit_rate_ = 0;      // set up with: the ceiling
  std::uint32_t encoder_rate_ = 0;  // the encoder's mean rate now
};

}  // namespace

// Each call builds a fresh Pipeline, so every attempt sets up from scratch, and all its resources
// are released when the call returns.
PipelineOutcome run_hardware_pipeline(std::uint64_t monitor, PipelineSink& sink) {
  Pipeline pipeline(monitor, sink);
  return pipeline.run();
}

}  // namespace tamsvelo
