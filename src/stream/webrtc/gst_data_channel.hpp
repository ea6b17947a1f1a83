#pragma once
// DataChannel on webrtcbin's GstWebRTCDataChannel: its signals feed one queue, so the task sees
// open, messages and close one at a time in arrival order.
#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "stream/data_channel.hpp"
#include "stream/webrtc/async_queue.hpp"

namespace tamsvelo {

class GstDataChannel : public DataChannel {
 public:
  // Takes a reference of its own to `channel`.
  explicit GstDataChannel(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;

  std::string label() const override;
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override;
  boost::asio::awaitable<void> send_text(std::string_view text) override;

  // Ends the events (the peer connection is gone).
  void end_events() const { events_.close(); }
  AsyncQueue<DataChannelEvent> events() const { return events_; }

 private:
  GstWebRTCDataChannel* channel_;
  AsyncQueue<DataChannelEvent> events_;
  std::vector<gulong> handlers_;
};

}  // namespace tamsvelo
