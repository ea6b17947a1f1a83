#pragma once
// Per-session records shared between the answerer, the streaming task and the data channel.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "core/async_queue.hpp"
#include "stream/session_log.hpp"

namespace tamsvelo {

// Set once (never cleared) to end a streaming session.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The monitor index the viewer wants streamed; the largest value means none chosen (follow the
// primary monitor).
using MonitorChoice = std::shared_ptr<std::atomic<std::uint64_t>>;
inline constexpr std::uint64_t no_monitor_chosen = std::numeric_limits<std::uint64_t>::max();
inline MonitorChoice make_monitor_choice(std::uint64_t initial = no_monitor_chosen) {
  return std::make_shared<std::atomic<std::uint64_t>>(initial);
}

// The desktop rectangle (full size, not the encoded size) of the monitor being captured.
struct GeometryRect {
  bool active = false;  // false: no rectangle known yet
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const GeometryRect&) const = default;
};

class CaptureGeometry {
 public:
  GeometryRect get() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }
  void set(const GeometryRect& rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }

 private:
  mutable std::mutex mutex_;
  GeometryRect rect_;
};

// One session's records, made fresh for every answered offer and shared by its peer handler, its
// streaming task and each of its data-channel tasks: a copy refers to the same records.
struct SessionRecords {
  StopFlag stop = make_stop_flag();
  MonitorChoice monitor = make_monitor_choice();
  // The session's copy of its hub's geometry, which the data channel maps the pointer with.
  std::shared_ptr<CaptureGeometry> geometry = std::make_shared<CaptureGeometry>();
  SessionLog log;
  // One-slot notices whose only sender is the peer handler (they close when it goes): ICE
  // gathering complete, awaited by the answerer; connected, awaited by the streaming task.
  AsyncQueue<Notice> gathering_complete{1};
  AsyncQueue<Notice> peer_connected{1};
};

class PeerConnection;  // the answering peer connection (stream/webrtc)

// What the session map keeps per session. Closing it means: set `stop`, then close `peer`.
struct SessionHandle {
  StopFlag stop;
  std::shared_ptr<PeerConnection> peer;
};

}  // namespace tamsvelo
