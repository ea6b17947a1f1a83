#pragma once
// Behind PeerConnection (its own .cpp files include this, nothing else does): the GStreamer
// objects of one connection, what its signal handlers, probes and watch share, and the seams the
// connection is built from: start-up, the watch on the viewer, the video track.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async_queue.hpp"
#include "core/locked.hpp"
#include "core/result.hpp"
#include "stream/data_channel.hpp"
#include "stream/webrtc/gst_owned.hpp"
#include "stream/webrtc/path_probes.hpp"
#include "stream/webrtc/peer_connection.hpp"

namespace tamsvelo {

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
  // The viewer's path: what it carries, what it gets resent, how fast packets leave.
  PathWatchRef path = std::make_shared<PathWatch>();
};
using ContextRef = std::shared_ptr<SignalContext>;

struct PeerConnection::Core {
  GstRef<GstElement> pipeline;
  GstRef<GstElement> webrtc;  // our own reference besides the pipeline's
  ContextRef signals;
  ClockIdPtr watch;  // the periodic look at the viewer's silence
  std::mutex mutex;
  bool stopped = false;

  ~Core() { stop_pipeline(); }

  // Stops the pipeline and lets webrtcbin go (its ICE thread, sockets and buffers), ends the data
  // channels' events. Blocking: it joins GStreamer's threads. Only the first call does anything.
  void stop_pipeline();
  bool is_stopped();
};

// GStreamer start-up (gst_startup.cpp): a pipeline holding a webrtcbin that bundles everything,
// its bus drained as messages come.
Status build_pipeline(PeerConnection::Core& core);

// The watch on the viewer (viewer_watch.cpp). Connects webrtcbin's gathering, connection-state
// and data-channel signals to the handler, watches what the viewer sends, and starts the periodic
// look at its silence.
void watch_peer(PeerConnection::Core& core);
// Reports the end of the DTLS or SCTP transport as the viewer's end; once they exist (after the
// local description is set).
void watch_transports(PeerConnection::Core& core);
// Reports the state closed, unless that was the last state reported.
void report_closed(SignalContext& ctx);

// The video track (gst_video_track.cpp): appsrc -> rtph264pay into the webrtcbin input of the
// offer's video section.
Result<std::shared_ptr<VideoTrack>> add_h264_track(const std::shared_ptr<PeerConnection::Core>& core,
                                                   const H264Choice& codec);

}  // namespace tamsvelo
