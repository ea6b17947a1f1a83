// The watch on the viewer: webrtcbin's state reports, the data channels it opens, and the ways a
// viewer leaves that webrtcbin itself would notice only when its connectivity checks time out,
// most of a minute later (a closed channel, a DTLS close alert or failed handshake, the end of the
// SCTP association, or silence).
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "stream/webrtc/gst_data_channel.hpp"
#include "stream/webrtc/peer_core.hpp"

namespace tamsvelo {
namespace {

using HeldContext = UserData<ContextRef>;
// The user data of every callback here is a HeldContext around a ContextRef; this reaches the
// shared SignalContext behind it.
SignalContext& context_of(gpointer data) { return *HeldContext::of(data); }

// Steady-clock nanoseconds as a plain integer, the form stored in ctx.heard and compared in
// on_watch_tick.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Kept as an int because last_state holds states as ints.
const int closed_state = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;

PeerState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::closed;
  }
  // A value outside the listed enumerators maps to unspecified.
  return PeerState::unspecified;
}

void report_state(SignalContext& ctx, int state) {
  // The lock keeps last_state, heard and connected consistent with report_viewer_gone and
  // report_closed. The handler is called while it is held.
  std::lock_guard lock(ctx.report);
  // Repeated notifications of an unchanged state are not state changes.
  if (ctx.last_state == state) return;
  ctx.last_state = state;
  // Reaching connected resets heard, so silence is measured from the connection. It also sets
  // connected, which is what arms the silence check in on_watch_tick.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    ctx.heard = steady_ns();
    ctx.connected = true;
  }
  ctx.handler->on_peer_state(map_state(static_cast<GstWebRTCPeerConnectionState>(state)));
}

// The viewer has closed the connection or stopped sending.
void report_viewer_gone(SignalContext& ctx) {
  // After the session has ended, nothing more is reported; this check comes before the lock is
  // taken.
  if (ctx.ended) return;
  std::lock_guard lock(ctx.report);
  if (ctx.last_state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
      ctx.last_state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || ctx.last_state == closed_state)
    return;
  // Recording disconnected makes this report happen once. A later identical notification from
  // webrtcbin is then dropped by report_state.
  ctx.last_state = GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
  ctx.handler->on_peer_state(PeerState::disconnected);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  auto& ctx = context_of(data);
  // Every gathering notification is passed on, repeats included. States other than complete and
  // gathering are reported as new_.
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) ctx.handler->on_ice_state(GatheringState::complete);
  else if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) ctx.handler->on_ice_state(GatheringState::gathering);
  else ctx.handler->on_ice_state(GatheringState::new_);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto& ctx = context_of(data);
  // Connection-state notifications that arrive after the end are dropped.
  if (ctx.ended) return;
  report_state(ctx, static_cast<int>(state));
}

void on_channel_closed(GstWebRTCDataChannel*, gpointer data) { report_viewer_gone(context_of(data)); }

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& ctx = context_of(data);
  // Each channel webrtcbin opens is wrapped, and its event stream is added to ctx.channels before
  // the handler sees it. If the session has already ended, that stream is ended at once.
  auto adapter = std::make_shared<GstDataChannel>(channel);
  ctx.channels.with([&](auto& list) { list.push_back(adapter->events()); });
  if (ctx.ended) adapter->end_events();
  // The viewer's channel closing is its way of hanging up.
  connect_with(channel, "on-close", G_CALLBACK(on_channel_closed), HeldContext::of(data));
  ctx.handler->on_data_channel(adapter);
}

void on_transport_state(GObject* transport, GParamSpec*, gpointer data) {
  guint state = 0;
  g_object_get(transport, "state", &state, nullptr);
  // A DTLS transport counts as gone when closed or failed. Any other watched object, which here is
  // the SCTP transport from watch_transports, counts as gone only when closed. The raw guint is
  // compared against either enum.
  const bool ended = GST_IS_WEBRTC_DTLS_TRANSPORT(transport)
                         ? state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
                               state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED
                         : state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  if (ended) report_viewer_gone(context_of(data));
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo*, gpointer data) {
  // Each buffer or buffer list from the viewer refreshes heard. Returning OK lets the data pass on
  // untouched.
  context_of(data).heard = steady_ns();
  return GST_PAD_PROBE_OK;
}

// Everything the viewer sends (RTCP reports and feedback several times a second, data-channel
// traffic) comes out of the ICE source.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  // Every added element is handed to watch_added_element. Only a nicesrc gets the probe on its
  // "src" pad, which holds its own HeldContext freed together with the probe.
  watch_added_element(element, context_of(data).path);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "nicesrc") return;
  GstRef<GstPad> pad(gst_element_get_static_pad(element, "src"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_received, HeldContext::make(HeldContext::of(data)), HeldContext::free);
}

gboolean on_watch_tick(GstClock*, GstClockTime, GstClockID, gpointer data) {
  auto& ctx = context_of(data);
  // Silence counts only once connected is set and while the session has not ended. A gap longer
  // than viewer_silence_limit reports the viewer as gone.
  if (ctx.connected && !ctx.ended &&
      steady_ns() - ctx.heard.load() > std::chrono::nanoseconds(viewer_silence_limit).count())
    report_viewer_gone(ctx);
  return TRUE;
}

}  // namespace

// Reports closed once, whatever the earlier state. Unlike report_state, it calls the handler after
// releasing the lock.
void report_closed(SignalContext& ctx) {
  {
    std::lock_guard lock(ctx.report);
    if (ctx.last_state == closed_state) return;
    ctx.last_state = closed_state;
  }
  ctx.handler->on_peer_state(PeerState::closed);
}

void watch_peer(PeerConnection::Core& core) {
  const ContextRef& ctx = core.signals;
  connect_with(core.webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), ctx);
  connect_with(core.webrtc.get(), "notify::connection-state", G_CALLBACK(on_connection_state), ctx);
  connect_with(core.webrtc.get(), "on-data-channel", G_CALLBACK(on_data_channel), ctx);
  connect_with(core.pipeline.get(), "deep-element-added", G_CALLBACK(on_element_added), ctx);
  watch_rtpbin(core.webrtc.get(), ctx->path);
  GstRef<GstClock> clock(gst_system_clock_obtain());
  // The periodic id first fires viewer_check_interval_ns from now and then at that interval;
  // core.watch keeps it.
  core.watch = ClockIdPtr(gst_clock_new_periodic_id(clock.get(), gst_clock_get_time(clock.get()) + viewer_check_interval_ns,
                                                    viewer_check_interval_ns));
  gst_clock_id_wait_async(core.watch.get(), on_watch_tick, HeldContext::make(ctx), HeldContext::free);
}

// Without a webrtc element nothing is watched.
void watch_transports(PeerConnection::Core& core) {
  if (!core.webrtc) return;
  std::vector<GstRef<GstObject>> transports;
  auto watched = [&](GstObject* transport) {
    return std::any_of(transports.begin(), transports.end(), [&](const auto& t) { return t.get() == transport; });
  };
  // The SCTP transport and the DTLS transport beneath it come first. Each transceiver's sender
  // transport is added afterwards, so the check below lets a transport shared by several senders
  // be connected only once.
  if (auto sctp = object_property<GstObject>(core.webrtc.get(), "sctp-transport")) {
    if (auto dtls = object_property<GstObject>(sctp.get(), "transport")) transports.push_back(std::move(dtls));
    transports.push_back(std::move(sctp));
  }
  GArray* raw_transceivers = nullptr;
  g_signal_emit_by_name(core.webrtc.get(), "get-transceivers", &raw_transceivers);
  // ArrayPtr takes ownership of the array get-transceivers returns; a null array is treated as
  // empty by the loop.
  ArrayPtr transceivers(raw_transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i) {
    auto* transceiver = g_array_index(transceivers.get(), GstWebRTCRTPTransceiver*, i);
    auto sender = object_property<GstObject>(transceiver, "sender");
    if (!sender) continue;
    auto dtls = object_property<GstObject>(sender.get(), "transport");
    if (dtls && !watched(dtls.get())) transports.push_back(std::move(dtls));
  }
  for (const auto& transport : transports)
    connect_with(transport.get(), "notify::state", G_CALLBACK(on_transport_state), core.signals);
}

}  // namespace tamsvelo
