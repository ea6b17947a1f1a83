// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/peer_connection.hpp"

#include <thread>

#include "stream/webrtc/peer_connection_testing.hpp"
#include "stream/webrtc/peer_core.hpp"

namespace tamsvelo {
namespace asio = boost::asio;

// Both references leave the guarded fields under the lock, so a second call, or the one from
// ~Core, finds nothing left to stop; the blocking state change then runs with the lock released.
void PeerConnection::Core::stop_pipeline() {
  // Our reference of webrtcbin goes last, after the pipeline's.
  GstRef<GstElement> w;
  // Declared after w, so p is destroyed first and the webrtcbin reference in w is dropped only
  // after the pipeline's.
  GstRef<GstElement> p;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    p = std::move(pipeline);
    w = std::move(webrtc);
  }
  // The flags are raised before the state change, so callbacks fired by the teardown itself
  // already see them.
  if (signals) {
    signals->ended = true;
    signals->path->ended = true;  // a packet waiting for its pace goes at once
  }
  if (watch) {
    // The periodic silence check is unscheduled before the pipeline stops, so its callback does
    // not run during or after the teardown.
    gst_clock_id_unschedule(watch.get());
    watch.reset();
  }
  // The pipeline is null when creation failed before build_pipeline made one, or when a stop has
  // already run.
  if (!p) return;
  gst_element_set_state(p.get(), GST_STATE_NULL);
  // Closing each event queue ends whatever waits on a data channel's events, after GStreamer can
  // no longer push into them.
  if (signals)
    for (auto& q : signals->channels.get()) q.close();
}

bool PeerConnection::Core::is_stopped() {
  std::lock_guard lock(mutex);
  return stopped;
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const IceSettings& ice,
                                                               std::shared_ptr<PeerHandler> handler) {
  // Each early return drops the Core, and its destructor stops whatever part of the pipeline was
  // already built.
  if (auto ok = ensure_gstreamer(); !ok) return ok.failure();
  auto core = std::make_shared<Core>();
  if (auto built = build_pipeline(*core); !built) return built.failure();
  apply_ice_settings(core->webrtc.get(), ice);
  // The context must exist before watch_peer, which hands it to the signal handlers, probes and
  // watch it connects.
  core->signals = std::make_shared<SignalContext>();
  core->signals->handler = std::move(handler);
  watch_peer(*core);
  if (gst_element_set_state(core->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("webrtc 파이프라인을 시작할 수 없음");
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

// Runs the blocking stop on the releasing thread, without reporting closed.
PeerConnection::~PeerConnection() { core_->stop_pipeline(); }

Result<std::shared_ptr<VideoTrack>> PeerConnection::add_video_track(const H264Choice& codec) {
  if (core_->is_stopped()) return fail("연결이 닫힘");
  return add_h264_track(core_, codec);
}

GstElement* PeerConnectionTesting::webrtcbin(const PeerConnection& peer) { return peer.core_->webrtc.get(); }

namespace {

// Stopping the pipeline joins GStreamer's threads: done off the runtime's threads.
asio::awaitable<void> stop_off_runtime(std::shared_ptr<PeerConnection::Core> core) {
  // One slot is enough for the single notice; the detached thread holds its own copy of core, so
  // Core outlives the stop even if the waiting coroutine is gone.
  AsyncQueue<Notice> done(1);
  std::thread([core, done] {
    core->stop_pipeline();
    done.try_push(Notice{});
  }).detach();
  co_await done.pop();
}

}  // namespace

asio::awaitable<Status> PeerConnection::close() {
  auto stopping = stop_off_runtime(core_);
  co_await std::move(stopping);
  // Reported only after the pipeline has stopped, so no state change caused by the teardown can
  // follow the closed report.
  report_closed(*core_->signals);
  co_return Status{};
}

asio::awaitable<void> PeerConnection::close_silently() {
  auto stopping = stop_off_runtime(core_);
  co_await std::move(stopping);
}

}  // namespace tamsvelo
