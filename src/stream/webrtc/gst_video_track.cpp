// The sent H.264 track: appsrc (one access unit per buffer) -> rtph264pay -> the webrtcbin input
// of the offer's video section, with the caps that negotiation and the payloader agree on.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>

#include <random>
#include <string>

#include "stream/webrtc/peer_core.hpp"
#include "stream/webrtc/playout_delay.hpp"

namespace tamsvelo {
namespace {

using KeyframeHandler = std::shared_ptr<Locked<std::function<void()>>>;

class GstVideoTrack : public VideoTrack {
 public:
  GstVideoTrack(std::shared_ptr<PeerConnection::Core> core, GstElement* appsrc, std::uint8_t pt, std::uint32_t ssrc)
      : core_(std::move(core)), appsrc_(ref_of(appsrc)), pt_(pt), ssrc_(ssrc) {}

  std::optional<std::uint8_t> send_payload_type() const override { return pt_; }
  std::vector<std::uint32_t> ssrcs() const override { return {ssrc_}; }

  Status write_sample(const EncodedFrame& frame, std::chrono::nanoseconds duration, std::uint32_t ssrc,
                      std::uint8_t payload_type) override {
    if (ssrc != ssrc_ || payload_type != pt_) return fail("코덱이 연결되지 않은 SSRC");
    if (core_->is_stopped()) return fail("트랙이 닫힘");
    // The buffer shares the hub's bytes, no copy: it holds the frame until it is done with it.
    gpointer holder = UserData<EncodedFrame>::make(frame);
    const EncodedFrame& held = UserData<EncodedFrame>::of(holder);
    GstBuffer* buffer =
        gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(held.data()), held.size(), 0,
                                    held.size(), holder, UserData<EncodedFrame>::free);
    pts_ += static_cast<GstClockTime>(duration.count());
    GST_BUFFER_PTS(buffer) = pts_;
    GST_BUFFER_DTS(buffer) = pts_;
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    // The source takes the buffer over, whatever it answers.
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    if (flow != GST_FLOW_OK) return fail(gst_flow_get_name(flow));
    return {};
  }

  void set_keyframe_request_handler(std::function<void()> handler) override {
    if (!handler) {
      keyframe_->set({});
      return;
    }
    keyframe_->set([path = core_->signals->path, handler = std::move(handler)] {
      if (path->control.allow_key_frame(congestion::Clock::now())) handler();
    });
  }

  std::optional<PathEstimate> path_estimate() const override {
    const auto& path = core_->signals->path;
    if (path->transport_cc_id.load() <= 0) return std::nullopt;
    auto e = path->control.estimate(congestion::Clock::now());
    if (!e) return std::nullopt;
    return PathEstimate{e->media_bps, e->receiving, e->key_frame_needed};
  }

  void set_picture_rate(std::uint64_t bps) override { core_->signals->path->control.set_picture_rate(bps); }

  const KeyframeHandler& keyframe_handler() const { return keyframe_; }

 private:
  std::shared_ptr<PeerConnection::Core> core_;
  GstRef<GstElement> appsrc_;
  std::uint8_t pt_;
  std::uint32_t ssrc_;
  GstClockTime pts_ = 0;
  KeyframeHandler keyframe_ = std::make_shared<Locked<std::function<void()>>>();
};

// The caps the payloader offers in negotiation must not carry the bitstream's profile-level-id:
// the codec preference (the offer's profile) decides it.
GstPadProbeReturn strip_profile(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_query_parse_caps_result(query, &caps);
  if (!caps) return GST_PAD_PROBE_OK;
  CapsPtr copy(gst_caps_copy(caps));
  for (guint i = 0; i < gst_caps_get_size(copy.get()); ++i)
    gst_structure_remove_field(gst_caps_get_structure(copy.get(), i), "profile-level-id");
  gst_query_set_caps_result(query, copy.get());
  return GST_PAD_PROBE_OK;
}

// A viewer's PLI or FIR reaches the source as an upstream force-key-unit event.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
  if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
    auto handler = UserData<KeyframeHandler>::of(data)->get();
    if (handler) handler();
  }
  return GST_PAD_PROBE_OK;
}

// The codec preference of the video section: the offer's payload and profile, NACK, PLI and
// transport-cc feedback, and the header extensions the payloader writes.
std::string preference_caps(const H264Choice& codec, std::uint32_t ssrc) {
  std::string prefs =
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
      std::to_string(codec.payload_type) +
      ",packetization-mode=(string)1,profile-level-id=(string)" +
      codec.profile_level_id + ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true" +
      ",rtcp-fb-transport-cc=(boolean)true" +
      // The answer names the SSRC only when it knows it: before the first frame the payloader's caps
      // have not reached webrtcbin yet.
      ",ssrc=(uint)" + std::to_string(ssrc);
  if (codec.twcc_extension_id)
    prefs += ",extmap-" + std::to_string(*codec.twcc_extension_id) + "=(string)" + twcc_extension_uri;
  if (codec.playout_delay_extension_id)
    prefs += ",extmap-" + std::to_string(*codec.playout_delay_extension_id) + "=(string)" + playout_delay_extension_uri;
  return prefs;
}

// The payloader writes `ext` into its packets under the id the offer gave it.
void add_extension(GstElement* pay, GstRTPHeaderExtension* ext, int id) {
  gst_rtp_header_extension_set_id(ext, static_cast<guint>(id));
  g_signal_emit_by_name(pay, "add-extension", ext);
}

}  // namespace

Result<std::shared_ptr<VideoTrack>> add_h264_track(const std::shared_ptr<PeerConnection::Core>& core,
                                                   const H264Choice& codec) {
  auto src = make_element("appsrc");
  auto pay = make_element("rtph264pay");
  if (!src || !pay) return fail("H.264 패킷화 요소를 만들 수 없음");
  CapsPtr src_caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(src.get(), "caps", src_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes",
               G_GUINT64_CONSTANT(0), nullptr);

  std::random_device random;
  const std::uint32_t ssrc = random();
  gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");
  g_object_set(pay.get(), "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(codec.payload_type), "ssrc",
               ssrc, nullptr);
  if (codec.twcc_extension_id) {
    GstRef<GstRTPHeaderExtension> ext(gst_rtp_header_extension_create_from_uri(twcc_extension_uri));
    if (!ext) return fail("transport-cc 헤더 확장을 만들 수 없음");
    add_extension(pay.get(), ext.get(), *codec.twcc_extension_id);
  }
  if (codec.playout_delay_extension_id) {
    GstRef<GstRTPHeaderExtension> ext(new_playout_delay_extension());
    add_extension(pay.get(), ext.get(), *codec.playout_delay_extension_id);
  }
  gst_bin_add_many(GST_BIN(core->pipeline.get()), src.get(), pay.get(), nullptr);
  if (!gst_element_link(src.get(), pay.get())) return fail("appsrc와 rtph264pay를 연결할 수 없음");

  CapsPtr pref_caps(gst_caps_from_string(preference_caps(codec, ssrc).c_str()));
  if (!pref_caps) return fail("코덱 설정을 만들 수 없음");

  // The offer's transceiver for the video section sends the track: a pad of its own would make
  // webrtcbin add a transceiver beside the offer's sections.
  const std::string pad_name = "sink_" + std::to_string(codec.media_index);
  GstRef<GstPad> sink(gst_element_request_pad_simple(core->webrtc.get(), pad_name.c_str()));
  if (!sink) return fail("webrtcbin 입력 패드를 만들 수 없음");
  g_object_set(sink.get(), "msid", stream_id, nullptr);
  if (auto transceiver = object_property<GstWebRTCRTPTransceiver>(sink.get(), "transceiver"))
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", pref_caps.get(), nullptr);

  GstRef<GstPad> pay_src(gst_element_get_static_pad(pay.get(), "src"));
  gst_pad_add_probe(pay_src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_BOTH | GST_PAD_PROBE_TYPE_PULL),
                    strip_profile, nullptr, nullptr);
  GstPadLinkReturn linked = gst_pad_link(pay_src.get(), sink.get());
  if (linked != GST_PAD_LINK_OK)
    return fail(std::string("rtph264pay를 webrtcbin에 연결할 수 없음: ") + gst_pad_link_get_name(linked));

  core->signals->path->media_ssrc = ssrc;
  core->signals->path->transport_cc_id = codec.twcc_extension_id.value_or(0);
  auto track = std::make_shared<GstVideoTrack>(core, src.get(), codec.payload_type, ssrc);
  GstRef<GstPad> src_pad(gst_element_get_static_pad(src.get(), "src"));
  gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    UserData<KeyframeHandler>::make(track->keyframe_handler()), UserData<KeyframeHandler>::free);

  if (!gst_element_sync_state_with_parent(pay.get()) || !gst_element_sync_state_with_parent(src.get()))
    return fail("webrtc 파이프라인을 시작할 수 없음");
  return std::shared_ptr<VideoTrack>(std::move(track));
}

}  // namespace tamsvelo
