// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/peer_connection.hpp"
#include "stream/webrtc/peer_connection_testing.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#ifdef _WIN32
#include <nice/interfaces.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <random>
#include <thread>

#include "build_settings.hpp"
#include "core/locked.hpp"
#include "stream/webrtc/gst_data_channel.hpp"

namespace tamsvelo {
namespace asio = boost::asio;

namespace {

#ifdef _WIN32
// Windows has no getifaddrs: libnice's own interface list. It leaves loopback out where the system
// marks it as such, so that is named first.
std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out{"127.0.0.1"};
  GList* list = nice_interfaces_get_local_ips(TRUE);
  for (GList* it = list; it; it = it->next) {
    std::string address(static_cast<const char*>(it->data));
    if (address.find(':') != std::string::npos) continue;  // IPv6
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  g_list_free_full(list, g_free);
  return out;
}
#else
std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out{"127.0.0.1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    std::string address(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}
#endif

std::string error_text(const GstStructure* reply, const char* fallback) {
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    if (error) {
      std::string text = error->message ? error->message : fallback;
      g_error_free(error);
      return text;
    }
  }
  return fallback;
}

struct StructureDeleter {
  void operator()(GstStructure* s) const { if (s) gst_structure_free(s); }
};
using StructurePtr = std::shared_ptr<GstStructure>;

// Runs one webrtcbin promise operation and waits for its reply (a copy, possibly empty).
asio::awaitable<StructurePtr> run_promise(GstElement* webrtc, const char* signal, gpointer argument) {
  AsyncQueue<StructurePtr> reply(1);
  auto* slot = new AsyncQueue<StructurePtr>(reply);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        const GstStructure* r = gst_promise_get_reply(p);
        static_cast<AsyncQueue<StructurePtr>*>(data)->try_push(
            StructurePtr(r ? gst_structure_copy(r) : nullptr, StructureDeleter{}));
      },
      slot, [](gpointer data) { delete static_cast<AsyncQueue<StructurePtr>*>(data); });
  g_signal_emit_by_name(webrtc, signal, argument, promise);
  gst_promise_unref(promise);
  auto got = co_await reply.pop();
  co_return got ? *got : StructurePtr{};
}

Result<GstWebRTCSessionDescription*> parse_description(const SessionDescription& d, GstWebRTCSDPType type) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()), static_cast<guint>(d.sdp.size()),
                                   sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return fail("SDP를 읽을 수 없음");
  }
  return gst_webrtc_session_description_new(type, sdp);
}

SessionDescription to_description(const GstWebRTCSessionDescription* d) {
  gchar* text = gst_sdp_message_as_text(d->sdp);
  SessionDescription out{gst_webrtc_sdp_type_to_string(d->type), text ? text : ""};
  g_free(text);
  return out;
}

PeerState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::closed;
  }
  return PeerState::unspecified;
}

}  // namespace

IceSettings default_ice_settings() {
  IceSettings s;
  // Tests on machines that must not reach the internet name their own servers (or none, empty).
  if (const char* list = std::getenv("TAMSVELO_STUN_SERVERS")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (auto url = rest.substr(0, comma); !url.empty()) s.stun_servers.emplace_back(url);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return s;
  }
  for (auto url : build::stun_servers) s.stun_servers.emplace_back(url);
  return s;
}

IceSettings loopback_ice_settings() { return IceSettings{{}, {"127.0.0.1"}}; }

Status ensure_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer 초기화 실패: ") + (error && error->message ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "nicesrc", "dtlssrtpenc", "sctpenc"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        failure = std::string("GStreamer 요소 없음: ") + name;
        return;
      }
      gst_object_unref(f);
    }
  });
  if (!failure.empty()) return fail(failure);
  return {};
}

// What the signal handlers, probes and the viewer watch of one webrtcbin share. Each of them holds
// a reference, so none outlives it whatever order GStreamer tears things down in.
struct SignalContext {
  std::shared_ptr<PeerHandler> handler;
  // One state report at a time, in the order of the changes.
  std::mutex report;
  int last_state = -1;  // guarded by `report`
  Locked<std::vector<AsyncQueue<DataChannelEvent>>> channels;
  // Set before the pipeline stops: what the teardown itself causes is no news to the session.
  std::atomic<bool> ended{false};
  // When something last arrived from the viewer (steady clock, ns); watched once connected.
  std::atomic<bool> connected{false};
  std::atomic<std::int64_t> heard{0};
};
using ContextRef = std::shared_ptr<SignalContext>;

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

gpointer hold(const ContextRef& ctx) { return new ContextRef(ctx); }
void release_held(gpointer data, GClosure*) { delete static_cast<ContextRef*>(data); }
void release_held_notify(gpointer data) { delete static_cast<ContextRef*>(data); }
SignalContext& context_of(gpointer data) { return **static_cast<ContextRef*>(data); }

const int closed_state = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;

void report_state(SignalContext& ctx, int state) {
  std::lock_guard lock(ctx.report);
  // Repeated notifications of an unchanged state are not state changes.
  if (ctx.last_state == state) return;
  ctx.last_state = state;
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    ctx.heard = steady_ns();
    ctx.connected = true;
  }
  ctx.handler->on_peer_state(map_state(static_cast<GstWebRTCPeerConnectionState>(state)));
}

// The viewer has closed the connection or stopped sending: webrtcbin itself would notice only when
// its connectivity checks time out, most of a minute later.
void report_viewer_gone(SignalContext& ctx) {
  if (ctx.ended) return;
  std::lock_guard lock(ctx.report);
  if (ctx.last_state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
      ctx.last_state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || ctx.last_state == closed_state)
    return;
  ctx.last_state = GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
  ctx.handler->on_peer_state(PeerState::disconnected);
}

}  // namespace

struct PeerConnection::Core {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  ContextRef signals;
  GstClockID watch = nullptr;  // the periodic look at the viewer's silence
  std::mutex mutex;
  bool shut = false;

  ~Core() { shutdown(); }

  // Stops the pipeline and lets webrtcbin go (its ICE thread, sockets and buffers), ends the data
  // channels' events. Blocking.
  void shutdown() {
    GstElement* p = nullptr;
    GstElement* w = nullptr;
    {
      std::lock_guard lock(mutex);
      if (shut) return;
      shut = true;
      p = pipeline;
      pipeline = nullptr;
      w = webrtc;
      webrtc = nullptr;
    }
    struct Release {
      GstElement* element;
      ~Release() {
        if (element) gst_object_unref(element);
      }
    } release_webrtc{w};
    if (signals) signals->ended = true;
    if (watch) {
      gst_clock_id_unschedule(watch);
      gst_clock_id_unref(watch);
      watch = nullptr;
    }
    if (!p) return;
    gst_element_set_state(p, GST_STATE_NULL);
    if (signals)
      for (auto& q : signals->channels.get()) q.close();
    gst_object_unref(p);
  }

  bool is_shut() {
    std::lock_guard lock(mutex);
    return shut;
  }
};

namespace {

class GstVideoTrack : public VideoTrack {
 public:
  GstVideoTrack(std::shared_ptr<PeerConnection::Core> core, GstElement* appsrc, std::uint8_t pt, std::uint32_t ssrc)
      : core_(std::move(core)), appsrc_(static_cast<GstElement*>(gst_object_ref(appsrc))), pt_(pt), ssrc_(ssrc) {}
  ~GstVideoTrack() override { gst_object_unref(appsrc_); }

  std::optional<std::uint8_t> send_payload_type() const override { return pt_; }
  std::vector<std::uint32_t> ssrcs() const override { return {ssrc_}; }

  Status write_sample(const EncodedFrame& frame, std::chrono::nanoseconds duration, std::uint32_t ssrc,
                      std::uint8_t payload_type) override {
    if (ssrc != ssrc_ || payload_type != pt_) return fail("코덱이 연결되지 않은 SSRC");
    if (core_->is_shut()) return fail("트랙이 닫힘");
    auto* holder = new EncodedFrame(frame);  // the buffer shares the hub's bytes, no copy
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(holder->data()), holder->size(), 0, holder->size(),
        holder, [](gpointer p) { delete static_cast<EncodedFrame*>(p); });
    pts_ += static_cast<GstClockTime>(duration.count());
    GST_BUFFER_PTS(buffer) = pts_;
    GST_BUFFER_DTS(buffer) = pts_;
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    if (flow != GST_FLOW_OK) return fail(gst_flow_get_name(flow));
    return {};
  }

  void set_keyframe_request_handler(std::function<void()> handler) override { keyframe_->set(std::move(handler)); }

  std::shared_ptr<Locked<std::function<void()>>> keyframe_handler() const { return keyframe_; }

 private:
  std::shared_ptr<PeerConnection::Core> core_;
  GstElement* appsrc_;
  std::uint8_t pt_;
  std::uint32_t ssrc_;
  GstClockTime pts_ = 0;
  std::shared_ptr<Locked<std::function<void()>>> keyframe_ = std::make_shared<Locked<std::function<void()>>>();
};

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  auto& ctx = context_of(data);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) ctx.handler->on_ice_state(GatheringState::complete);
  else if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) ctx.handler->on_ice_state(GatheringState::gathering);
  else ctx.handler->on_ice_state(GatheringState::new_);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto& ctx = context_of(data);
  if (ctx.ended) return;
  report_state(ctx, static_cast<int>(state));
}

void on_channel_closed(GstWebRTCDataChannel*, gpointer data) { report_viewer_gone(context_of(data)); }

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& ctx = context_of(data);
  auto adapter = std::make_shared<GstDataChannel>(channel);
  ctx.channels.with([&](auto& list) { list.push_back(adapter->events()); });
  if (ctx.ended) adapter->end_events();
  // The viewer's channel closing is its way of hanging up.
  g_signal_connect_data(channel, "on-close", G_CALLBACK(on_channel_closed), hold(*static_cast<ContextRef*>(data)),
                        release_held, GConnectFlags{});
  ctx.handler->on_data_channel(adapter);
}

// A DTLS close alert, a failed handshake or the end of the SCTP association.
void on_transport_state(GObject* transport, GParamSpec*, gpointer data) {
  guint state = 0;
  g_object_get(transport, "state", &state, nullptr);
  const bool ended = GST_IS_WEBRTC_DTLS_TRANSPORT(transport)
                         ? state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
                               state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED
                         : state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  if (ended) report_viewer_gone(context_of(data));
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo*, gpointer data) {
  context_of(data).heard = steady_ns();
  return GST_PAD_PROBE_OK;
}

// Everything the viewer sends (RTCP reports and feedback several times a second, data-channel
// traffic) comes out of the ICE source.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "nicesrc") return;
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_received, hold(*static_cast<ContextRef*>(data)), release_held_notify);
  gst_object_unref(pad);
}

gboolean on_watch_tick(GstClock*, GstClockTime, GstClockID, gpointer data) {
  auto& ctx = context_of(data);
  if (ctx.connected && !ctx.ended &&
      steady_ns() - ctx.heard.load() > std::chrono::nanoseconds(viewer_silence_limit).count())
    report_viewer_gone(ctx);
  return TRUE;
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  // Nobody runs a main loop on this bus: report errors and drop everything so nothing piles up.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::fprintf(stderr, "webrtc pipeline: %s\n", error && error->message ? error->message : "error");
    if (error) g_error_free(error);
  }
  // A dropped message is ours to release: each holds its source element, and through the state
  // changes the pipeline, so a leaked one keeps the whole connection (its ICE thread, sockets and
  // buffers) alive after the pipeline has stopped.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// The caps the payloader offers in negotiation must not carry the bitstream's profile-level-id:
// the codec preference (the offer's profile) decides it.
GstPadProbeReturn strip_profile(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_query_parse_caps_result(query, &caps);
  if (!caps) return GST_PAD_PROBE_OK;
  GstCaps* copy = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(copy); ++i)
    gst_structure_remove_field(gst_caps_get_structure(copy, i), "profile-level-id");
  gst_query_set_caps_result(query, copy);
  gst_caps_unref(copy);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
  if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
    auto handler = (*static_cast<std::shared_ptr<Locked<std::function<void()>>>*>(data))->get();
    if (handler) handler();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const IceSettings& ice,
                                                               std::shared_ptr<PeerHandler> handler) {
  if (auto ok = ensure_gstreamer(); !ok) return ok.failure();
  auto core = std::make_shared<Core>();
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc) gst_object_unref(core->webrtc);
    core->webrtc = nullptr;
    return fail("webrtcbin을 만들 수 없음");
  }
  gst_object_ref_sink(core->webrtc);  // our own reference besides the pipeline's
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
  gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  gst_util_set_object_arg(G_OBJECT(core->webrtc), "bundle-policy", "max-bundle");
  if (!ice.stun_servers.empty()) {
    std::string url = ice.stun_servers.front();  // "stun:host:port" -> "stun://host:port"
    if (url.starts_with("stun:") && !url.starts_with("stun://")) url.insert(5, "//");
    g_object_set(core->webrtc, "stun-server", url.c_str(), nullptr);
  }
  GstWebRTCICE* agent = nullptr;
  g_object_get(core->webrtc, "ice-agent", &agent, nullptr);
  if (agent) {
    auto addresses = ice.local_addresses.empty() ? ipv4_interface_addresses() : ice.local_addresses;
    for (const auto& address : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
    }
    // Keepalives as connectivity checks: a viewer that has gone away stops answering them and
    // the connection fails, which ends the session.
    GObject* nice = nullptr;
    g_object_get(agent, "agent", &nice, nullptr);
    if (nice) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck"))
        g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
      // No UPnP port mapping: it multicasts discovery requests on every interface.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp")) g_object_set(nice, "upnp", FALSE, nullptr);
      g_object_unref(nice);
    }
    gst_object_unref(agent);
  }

  auto ctx = std::make_shared<SignalContext>();
  ctx->handler = std::move(handler);
  core->signals = ctx;
  auto connect = [&](gpointer object, const char* signal, GCallback callback) {
    g_signal_connect_data(object, signal, callback, hold(ctx), release_held, GConnectFlags{});
  };
  connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state));
  connect(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state));
  connect(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel));
  connect(core->pipeline, "deep-element-added", G_CALLBACK(on_element_added));
  GstClock* clock = gst_system_clock_obtain();
  core->watch = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + viewer_check_interval_ns,
                                          viewer_check_interval_ns);
  gst_object_unref(clock);
  gst_clock_id_wait_async(core->watch, on_watch_tick, hold(ctx), release_held_notify);
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("webrtc 파이프라인을 시작할 수 없음");
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::~PeerConnection() { core_->shutdown(); }

Result<std::shared_ptr<VideoTrack>> PeerConnection::add_video_track(const H264Choice& codec) {
  if (core_->is_shut()) return fail("연결이 닫힘");
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  if (!src || !pay) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return fail("H.264 패킷화 요소를 만들 수 없음");
  }
  GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", G_GUINT64_CONSTANT(0),
               nullptr);
  gst_caps_unref(src_caps);

  std::random_device random;
  const std::uint32_t ssrc = random();
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  g_object_set(pay, "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(codec.payload_type), "ssrc", ssrc,
               nullptr);
  if (codec.twcc_extension_id) {
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(twcc_extension_uri);
    if (!ext) {
      gst_object_unref(src);
      gst_object_unref(pay);
      return fail("transport-cc 헤더 확장을 만들 수 없음");
    }
    gst_rtp_header_extension_set_id(ext, static_cast<guint>(*codec.twcc_extension_id));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  gst_bin_add_many(GST_BIN(core_->pipeline), src, pay, nullptr);
  if (!gst_element_link(src, pay)) return fail("appsrc와 rtph264pay를 연결할 수 없음");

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
  GstCaps* pref_caps = gst_caps_from_string(prefs.c_str());
  if (!pref_caps) return fail("코덱 설정을 만들 수 없음");

  // The offer's transceiver for the video section sends the track: a pad of its own would make
  // webrtcbin add a transceiver beside the offer's sections.
  const std::string pad_name = "sink_" + std::to_string(codec.media_index);
  GstPad* sink = gst_element_request_pad_simple(core_->webrtc, pad_name.c_str());
  if (!sink) {
    gst_caps_unref(pref_caps);
    return fail("webrtcbin 입력 패드를 만들 수 없음");
  }
  g_object_set(sink, "msid", stream_id, nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", pref_caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(pref_caps);

  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(pay_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_BOTH | GST_PAD_PROBE_TYPE_PULL),
                    strip_profile, nullptr, nullptr);
  GstPadLinkReturn linked = gst_pad_link(pay_src, sink);
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) return fail(std::string("rtph264pay를 webrtcbin에 연결할 수 없음: ") +
                                            gst_pad_link_get_name(linked));

  auto track = std::make_shared<GstVideoTrack>(core_, src, codec.payload_type, ssrc);
  auto keyframe = track->keyframe_handler();
  GstPad* src_pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    new std::shared_ptr<Locked<std::function<void()>>>(keyframe),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Locked<std::function<void()>>>*>(p); });
  gst_object_unref(src_pad);

  if (!gst_element_sync_state_with_parent(pay) || !gst_element_sync_state_with_parent(src))
    return fail("webrtc 파이프라인을 시작할 수 없음");
  return std::shared_ptr<VideoTrack>(std::move(track));
}

asio::awaitable<Status> PeerConnection::set_remote_description(const SessionDescription& offer) {
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  auto desc = parse_description(offer, offer.type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER);
  if (!desc) co_return desc.failure();
  auto reply = co_await run_promise(core_->webrtc, "set-remote-description", *desc);
  gst_webrtc_session_description_free(*desc);
  if (reply && gst_structure_has_field(reply.get(), "error"))
    co_return fail(error_text(reply.get(), "remote description 설정 실패"));
  co_return Status{};
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  auto reply = co_await run_promise(core_->webrtc, "create-answer", nullptr);
  if (!reply) co_return fail("answer 생성 실패");
  if (gst_structure_has_field(reply.get(), "error")) co_return fail(error_text(reply.get(), "answer 생성 실패"));
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (!answer) co_return fail("answer 생성 실패");
  auto out = to_description(answer);
  gst_webrtc_session_description_free(answer);
  co_return out;
}

asio::awaitable<Status> PeerConnection::set_local_description(const SessionDescription& answer) {
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  auto desc = parse_description(answer, answer.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!desc) co_return desc.failure();
  auto reply = co_await run_promise(core_->webrtc, "set-local-description", *desc);
  gst_webrtc_session_description_free(*desc);
  if (reply && gst_structure_has_field(reply.get(), "error"))
    co_return fail(error_text(reply.get(), "local description 설정 실패"));
  watch_transports();
  co_return Status{};
}

void PeerConnection::watch_transports() {
  if (!core_->webrtc) return;
  std::vector<GObject*> transports;
  GObject* sctp = nullptr;
  g_object_get(core_->webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls) transports.push_back(G_OBJECT(dtls));
    transports.push_back(sctp);
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(core_->webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i) {
    auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (!sender) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls && std::find(transports.begin(), transports.end(), G_OBJECT(dtls)) == transports.end())
      transports.push_back(G_OBJECT(dtls));
    else if (dtls)
      gst_object_unref(dtls);
    gst_object_unref(sender);
  }
  if (transceivers) g_array_unref(transceivers);
  for (GObject* transport : transports) {
    g_signal_connect_data(transport, "notify::state", G_CALLBACK(on_transport_state), hold(core_->signals),
                          release_held, GConnectFlags{});
    g_object_unref(transport);
  }
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  if (!core_->webrtc) return std::nullopt;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(core_->webrtc, "local-description", &desc, nullptr);
  if (!desc) return std::nullopt;
  auto out = to_description(desc);
  gst_webrtc_session_description_free(desc);
  return out;
}

GstElement* PeerConnectionTesting::webrtcbin(const PeerConnection& peer) { return peer.core_->webrtc; }

namespace {

// Setting the pipeline to NULL joins GStreamer's threads: done off the runtime's threads.
asio::awaitable<void> shut_down_core(std::shared_ptr<PeerConnection::Core> core) {
  AsyncQueue<Notice> done(1);
  std::thread([core, done] {
    core->shutdown();
    done.try_push(Notice{});
  }).detach();
  co_await done.pop();
}

}  // namespace

asio::awaitable<Status> PeerConnection::close() {
  auto stopping = shut_down_core(core_);
  co_await std::move(stopping);
  auto& ctx = *core_->signals;
  {
    std::lock_guard lock(ctx.report);
    if (ctx.last_state == closed_state) co_return Status{};
    ctx.last_state = closed_state;
  }
  ctx.handler->on_peer_state(PeerState::closed);
  co_return Status{};
}

asio::awaitable<void> PeerConnection::shut_down() {
  auto stopping = shut_down_core(core_);
  co_await std::move(stopping);
}

}  // namespace tamsvelo
