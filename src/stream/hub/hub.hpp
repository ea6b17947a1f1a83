#pragma once
// Monitor hubs: each watched monitor is captured and encoded once, on one capture thread, and
// every streaming session watching it receives the same encoded frames.
//
// A session joins with subscribe() (keeping the FrameReceiver of the channel whose sender it
// passes) and leaves with unsubscribe() or by releasing the Subscription. The first subscriber of a
// monitor creates its hub and starts the capture thread; the last one to leave stops it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/locked.hpp"
#include "stream/hub/encoded_frame.hpp"
#include "stream/hub/frame_channel.hpp"
#include "stream/hub/send_budget.hpp"
#include "stream/session_handle.hpp"
#include "stream/session_log.hpp"

namespace tamsvelo {

struct Subscriber {
  FrameSender frames;
  // Receives the hub's status lines, on the capture thread with the subscriber list locked.
  SessionLog status;
  std::uint64_t id = 0;
};

struct Hub {
  // In subscription order.
  Locked<std::vector<Subscriber>> subscribers;
  // What the capture thread captures; inactive until it knows.
  CaptureGeometry geometry;
  // Set when a subscriber joins a running hub; the capture thread swaps it back to false and
  // makes its next frame a key frame.
  std::atomic<bool> keyframe_requested{false};
  // Set once, when the last subscriber leaves; the capture thread then ends.
  std::atomic<bool> stopped{false};
  // What the encoder may send, shared by the subscribers' paths; each subscriber reports under its
  // id and is forgotten when it leaves.
  SendBudget budget;
};

// A membership in a hub. Move-only; releasing it unsubscribes (exactly once).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  const std::shared_ptr<Hub>& hub() const { return hub_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t monitor() const { return monitor_; }
  // False once unsubscribed (or when moved from).
  explicit operator bool() const { return hub_ != nullptr; }

 private:
  friend Subscription subscribe(std::uint64_t, FrameSender, SessionLog);
  friend void unsubscribe(Subscription&);
  Subscription(std::shared_ptr<Hub> hub, std::uint64_t id, std::uint64_t monitor)
      : hub_(std::move(hub)), id_(id), monitor_(monitor) {}

  std::shared_ptr<Hub> hub_;
  std::uint64_t id_ = 0;
  std::uint64_t monitor_ = 0;
};

// Joins the running hub of `monitor` (requesting a key frame) or creates one and starts its
// capture thread (2 MiB stack, detached). Never fails; a thread that cannot be started aborts.
Subscription subscribe(std::uint64_t monitor, FrameSender frames, SessionLog status);

// Leaves the hub; when no subscriber is left, the hub is stopped and unregistered (if it is still
// the registered hub of its monitor). A second call on the same Subscription does nothing.
void unsubscribe(Subscription& subscription);

// Capture thread side: hands one encoded access unit (copied once) to every subscriber, dropping
// subscribers whose receiver is gone.
void publish_frame(Hub& hub, std::span<const std::uint8_t> bytes);
// Capture thread side: calls every subscriber's status callback with its own copy of `text`.
void publish_status(Hub& hub, std::string text);

// The hub registered for `monitor`, if any (it may already be stopped).
std::shared_ptr<Hub> registered_hub(std::uint64_t monitor);

// The body of every new capture thread. Defaults to stream_worker; tests put in their own.
using CaptureWorker = void (*)(std::shared_ptr<Hub> hub, std::uint64_t monitor);
// Returns the previous worker.
CaptureWorker set_capture_worker(CaptureWorker worker);

}  // namespace tamsvelo
