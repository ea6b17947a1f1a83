#pragma once
// Ties a session's congestion control to its webrtcbin: the RTCP that comes in (transport-wide
// feedback, report blocks) and goes out (sender reports), the packets that leave with their
// transport-wide sequence numbers, the retransmission sender (its NACK history, which NACKs it
// answers, the pace of everything it sends), and the RTCP and feedback intervals of the session.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "stream/congestion/path_control.hpp"

namespace tamsvelo {

struct PathWatch {
  congestion::PathControl control;
  // Known once the track is added; until then nothing is counted as media.
  std::atomic<std::uint32_t> media_ssrc{0};
  // The negotiated transport-wide sequence number extension; 0: not negotiated, no estimate.
  std::atomic<int> transport_cc_id{0};
  // Set before the pipeline stops: a packet waiting for its pace goes at once.
  std::atomic<bool> ended{false};
  // The retransmission sender's output, to ask it again for packets whose requests were kept.
  // Weak: the pad's probes hold this watch.
  GWeakRef resend_output;

  PathWatch() { g_weak_ref_init(&resend_output, nullptr); }
  ~PathWatch() { g_weak_ref_clear(&resend_output); }
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;
};
using PathWatchRef = std::shared_ptr<PathWatch>;

// The packets the retransmission sender keeps for NACKs (the same count the budget knows).
inline constexpr guint nack_history_packets = 1024;
// Our RTCP reports: GStreamer spreads each interval over half to one and a half times this.
inline constexpr guint64 rtcp_report_interval_ns = 1'000'000'000;
// Feedback we would give on a stream the viewer sent.
inline constexpr guint64 transport_cc_feedback_interval_ns = 100'000'000;
// How long a NACK generator would wait before asking again for a packet of a stream the viewer sent.
inline constexpr guint nack_interval_ms = 100;

// Watches webrtcbin's rtpbin (call once, right after the webrtcbin is made).
void watch_rtpbin(GstElement* webrtc, const PathWatchRef& watch);
// For every element added inside the connection: configures and watches the retransmission sender.
void watch_added_element(GstElement* element, const PathWatchRef& watch);

}  // namespace tamsvelo
