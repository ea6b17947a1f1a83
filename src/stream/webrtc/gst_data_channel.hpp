#pragma once
// DataChannel on webrtcbin's GstWebRTCDataChannel: its signals feed one queue, so the task sees
// open, messages and close one at a time in arrival order. GStreamer stays behind the class: only
// an opaque pointer to the channel crosses this header.
#include <memory>

#include "core/async_queue.hpp"
#include "stream/data_channel.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace tamsvelo {

class GstDataChannel : public DataChannel {
 public:
  // Takes a reference of its own to `channel`.
  explicit GstDataChannel(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;
  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;

  std::string label() const override;
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override;
  boost::asio::awaitable<void> send_text(std::string_view text) override;

  // Ends the events (the peer connection is gone).
  void end_events() const;
  AsyncQueue<DataChannelEvent> events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsvelo
