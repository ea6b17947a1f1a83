/*
 * Probes on webrtcbin's internal rtpbin and rtprtxsend report the sending path to one shared
 * PathWatch: received and sent RTCP and the transport-wide sequence numbers of sent RTP go to its
 * control, packets leaving the retransmission sender are paced and recorded as media, and
 * retransmission requests are filtered by SSRC and by the control. watch_rtpbin hooks rtpbin's new
 * pads and jitter buffers, and watch_added_element configures rtpsession and rtprtxsend elements
 * as they appear. Every probe and connection holds its own PathWatchRef, freed with it. Requests
 * the control defers are sent again through a weak reference to the retransmission sender's output
 * pad, which watch_added_element sets.
 */
#include "stream/webrtc/path_probes.hpp"

#include <gst/rtp/rtp.h>

#include <chrono>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "stream/webrtc/gst_owned.hpp"

namespace tamsvelo {
namespace {

using Clock = congestion::Clock;

using HeldWatch = UserData<PathWatchRef>;
// The user data of each probe and connection here is a PathWatchRef stored by HeldWatch::make.
PathWatch& watch_of(gpointer data) { return *HeldWatch::of(data); }

// Calls f once for a single buffer and once per buffer of a list; probes of any other kind call it
// not at all.
template <class F>
void for_each_buffer(GstPadProbeInfo* info, F&& f) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    f(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) f(gst_buffer_list_get(list, i));
  }
}

// Maps the buffer read-only for the length of f; a buffer that cannot be mapped is skipped without
// calling f.
template <class F>
void with_bytes(GstBuffer* buffer, F&& f) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  f(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
}

// Asks the retransmission sender again for the packets whose requests were kept while the path
// was being measured; each goes through on_retransmission_request like the viewer's own.
void ask_again(PathWatch& w, const std::vector<std::uint16_t>& sequences) {
  if (sequences.empty()) return;
  // The weak reference yields a new strong reference, or null once the pad is gone; GstRef gives
  // it back on return.
  GstRef<GstPad> output(static_cast<GstPad*>(g_weak_ref_get(&w.resend_output)));
  const std::uint32_t ssrc = w.media_ssrc.load();
  // Zero stands for a media SSRC not yet set, so there is nothing to name in a request.
  if (!output || ssrc == 0) return;
  for (const std::uint16_t sequence : sequences) {
    GstStructure* request = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint{sequence},
                                              "ssrc", G_TYPE_UINT, guint{ssrc}, nullptr);
    // Sent upstream on the output pad itself, so each request passes on_retransmission_request's
    // probe there like a viewer's own.
    gst_pad_send_event(output.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
  }
}

GstPadProbeReturn on_rtcp_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
  PathWatch& w = watch_of(data);
  for_each_buffer(info, [&](GstBuffer* b) {
    with_bytes(b, [&](std::span<const std::uint8_t> bytes) { w.control.on_rtcp_received(bytes, Clock::now()); });
  });
  // Checked after every received RTCP batch, so kept requests are asked again as feedback arrives.
  ask_again(w, w.control.take_deferred_retransmissions(Clock::now()));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_rtcp_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  PathWatch& w = watch_of(data);
  for_each_buffer(info, [&](GstBuffer* b) {
    with_bytes(b, [&](std::span<const std::uint8_t> bytes) { w.control.on_rtcp_sent(bytes, Clock::now()); });
  });
  return GST_PAD_PROBE_OK;
}

// After the session has stamped each packet with its transport-wide sequence number.
GstPadProbeReturn on_rtp_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  PathWatch& w = watch_of(data);
  const int id = w.transport_cc_id.load();
  // No transport-cc id means no extension to read, so nothing is recorded.
  if (id <= 0) return GST_PAD_PROBE_OK;
  // One timestamp serves every packet of a list.
  const auto now = Clock::now();
  for_each_buffer(info, [&](GstBuffer* b) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return;
    gpointer ext = nullptr;
    guint size = 0;
    // Looks for the id in the one-byte header form first, then in the two-byte form.
    if (!gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &ext, &size))
      gst_rtp_buffer_get_extension_twobytes_header(&rtp, nullptr, static_cast<guint8>(id), 0, &ext, &size);
    if (ext && size >= 2) {
      const auto* p = static_cast<const std::uint8_t*>(ext);
      // The extension's first two bytes are the sequence number, big-endian: bytes 0x01 0x02 give
      // 258; the size passed is the whole buffer's.
      w.control.on_transport_sent(static_cast<std::uint16_t>((p[0] << 8) | p[1]), gst_buffer_get_size(b), now);
    }
    gst_rtp_buffer_unmap(&rtp);
  });
  return GST_PAD_PROBE_OK;
}

// Holds the calling streaming thread until the packet's turn (media: the source's thread, resent
// packets: the retransmission sender's own task), giving up at once when the pipeline stops.
void wait_for_turn(PathWatch& w, GstBuffer* buffer) {
  if (w.transport_cc_id.load() <= 0) return;  // no feedback will come to set the pace
  const Clock::time_point at = w.control.pace(gst_buffer_get_size(buffer), Clock::now());
  // Sleeps in slices of at most 10 ms so a stop is noticed quickly: a 25 ms wait sleeps 10, 10 and
  // then 5 ms.
  for (auto now = Clock::now(); now < at && !w.ended.load(); now = Clock::now())
    std::this_thread::sleep_for(std::min<Clock::duration>(at - now, std::chrono::milliseconds(10)));
}

void note_media(PathWatch& w, GstBuffer* buffer) {
  const std::uint32_t media = w.media_ssrc.load();
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  // Only packets carrying the media SSRC are recorded, with sequence number, size, key-frame flag
  // and marker; a zero SSRC records nothing.
  if (media != 0 && gst_rtp_buffer_get_ssrc(&rtp) == media) {
    const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                                gst_rtp_buffer_get_payload_len(&rtp));
    w.control.on_media_sent(gst_rtp_buffer_get_seq(&rtp), gst_buffer_get_size(buffer), congestion::carries_key_frame(payload),
                            gst_rtp_buffer_get_marker(&rtp), Clock::now());
  }
  gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn on_rtx_sender_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  PathWatch& w = watch_of(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    wait_for_turn(w, buffer);
    note_media(w, buffer);
    return GST_PAD_PROBE_OK;
  }
  // A picture's packets come as one list: they leave one by one, each at its turn (each single
  // push comes through here again as a buffer).
  BufferListPtr list(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  // Clearing the probe's data hands the list to BufferListPtr, which frees it here, so the pad
  // does not push it as well.
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GstFlowReturn flow = GST_FLOW_OK;
  for (guint i = 0; i < gst_buffer_list_length(list.get()) && flow == GST_FLOW_OK; ++i)
    flow = gst_pad_push(pad, gst_buffer_ref(gst_buffer_list_get(list.get(), i)));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
  // HANDLED with the flow set returns the pushes' outcome as the outcome of the list push.
  return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn on_retransmission_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
  // Other upstream events pass untouched; only retransmission requests are judged.
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  PathWatch& w = watch_of(data);
  guint seqnum = 0;
  guint ssrc = 0;
  if (!gst_structure_get_uint(s, "seqnum", &seqnum) || !gst_structure_get_uint(s, "ssrc", &ssrc))
    return GST_PAD_PROBE_DROP;
  // A request without seqnum or ssrc, or for another SSRC, is dropped; the control decides the
  // rest.
  if (ssrc != w.media_ssrc.load()) return GST_PAD_PROBE_DROP;
  return w.control.allow_retransmission(static_cast<std::uint16_t>(seqnum), Clock::now()) ? GST_PAD_PROBE_OK
                                                                                          : GST_PAD_PROBE_DROP;
}

// Takes only the session's own properties: rtpbin holds its lock while it adds a session.
void configure_session(GstElement* session) {
  g_object_set(session, "rtcp-min-interval", rtcp_report_interval_ns, nullptr);
  GObject* raw = nullptr;
  g_object_get(session, "internal-session", &raw, nullptr);
  // The internal session comes back as a reference, which GObjectRef gives back.
  GObjectRef<GObject> internal(raw);
  if (internal) g_object_set(internal.get(), "twcc-feedback-interval", transport_cc_feedback_interval_ns, nullptr);
}

void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer data) {
  const std::string_view name(GST_OBJECT_NAME(pad));
  GstPadProbeCallback probe = nullptr;
  GstPadProbeType type = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  // Only received RTCP, sent RTCP and sent RTP pads get a probe; any other pad is left alone.
  if (name.starts_with("recv_rtcp_sink_"))
    probe = on_rtcp_received;
  else if (name.starts_with("send_rtcp_src_"))
    probe = on_rtcp_sent;
  else if (name.starts_with("send_rtp_src_"))
    probe = on_rtp_sent;
  else
    return;
  // Each probe gets its own copy of the connection's PathWatchRef, freed when the probe goes.
  gst_pad_add_probe(pad, type, probe, HeldWatch::make(HeldWatch::of(data)), HeldWatch::free);
}

// A stream the viewer sends (it sends none today) gets NACKs at the interval a NACK generator uses.
void on_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer) {
  // Both the retry timeout and its minimum are set to the same NACK interval.
  g_object_set(jitterbuffer, "rtx-retry-timeout", static_cast<gint>(nack_interval_ms),
               "rtx-min-retry-timeout", static_cast<gint>(nack_interval_ms), nullptr);
}

}  // namespace

void watch_rtpbin(GstElement* webrtc, const PathWatchRef& watch) {
  // gst_bin_get_by_name returns a reference; without an rtpbin nothing is watched.
  GstRef<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!rtpbin) return;
  connect_with(rtpbin.get(), "pad-added", G_CALLBACK(on_rtpbin_pad), watch);
  g_signal_connect(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(on_jitterbuffer), nullptr);
}

void watch_added_element(GstElement* element, const PathWatchRef& watch) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const std::string_view kind(GST_OBJECT_NAME(factory));
  // An rtpsession is only configured; the probes below belong to rtprtxsend alone.
  if (kind == "rtpsession") configure_session(element);
  if (kind != "rtprtxsend") return;
  g_object_set(element, "max-size-packets", nack_history_packets, nullptr);
  GstRef<GstPad> src(gst_element_get_static_pad(element, "src"));
  if (!src) return;
  // A weak reference, so the watch never keeps the pad alive; ask_again takes a strong one only
  // while sending.
  g_weak_ref_set(&watch->resend_output, src.get());
  // The request filter and the output pacing each hold their own PathWatchRef.
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_retransmission_request,
                    HeldWatch::make(watch), HeldWatch::free);
  gst_pad_add_probe(src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_rtx_sender_output, HeldWatch::make(watch), HeldWatch::free);
}

}  // namespace tamsvelo
