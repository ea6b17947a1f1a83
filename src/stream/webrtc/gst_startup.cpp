#include <cstdio>
#include <mutex>
#include <string>

#include "stream/webrtc/peer_core.hpp"

namespace tamsvelo {

Status ensure_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw_error = nullptr;
    const bool initialised = gst_init_check(nullptr, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!initialised) {
      failure = std::string("GStreamer 초기화 실패: ") + (error && error->message ? error->message : "");
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "nicesrc", "dtlssrtpenc", "sctpenc"}) {
      if (!GstRef<GstElementFactory>(gst_element_factory_find(name))) {
        failure = std::string("GStreamer 요소 없음: ") + name;
        return;
      }
    }
  });
  if (!failure.empty()) return fail(failure);
  return {};
}

namespace {

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  // A dropped message is ours to release: each holds its source element, and through the state
  // changes the pipeline, so a leaked one keeps the whole connection (its ICE thread, sockets and
  // buffers) alive after the pipeline has stopped.
  MessagePtr owned(message);
  // Nobody runs a main loop on this bus: report errors and drop everything so nothing piles up.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw_error = nullptr;
    gst_message_parse_error(message, &raw_error, nullptr);
    ErrorPtr error(raw_error);
    std::fprintf(stderr, "webrtc pipeline: %s\n", error && error->message ? error->message : "error");
  }
  return GST_BUS_DROP;
}

}  // namespace

Status build_pipeline(PeerConnection::Core& core) {
  core.pipeline = GstRef<GstElement>(gst_pipeline_new(nullptr));
  if (core.pipeline) gst_object_ref_sink(core.pipeline.get());
  core.webrtc = make_element("webrtcbin");
  if (!core.pipeline || !core.webrtc) {
    core.webrtc.reset();
    return fail("webrtcbin을 만들 수 없음");
  }
  gst_bin_add(GST_BIN(core.pipeline.get()), core.webrtc.get());
  GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(core.pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, nullptr, nullptr);
  gst_util_set_object_arg(G_OBJECT(core.webrtc.get()), "bundle-policy", "max-bundle");
  return {};
}

}  // namespace tamsvelo
