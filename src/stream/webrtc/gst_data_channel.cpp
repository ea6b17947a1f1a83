// GCC 12 misreads asio's coroutine frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/gst_data_channel.hpp"

#include <atomic>
#include <string>

namespace tamsvelo {
namespace {

struct Sink {
  AsyncQueue<DataChannelEvent> events;
  std::atomic<bool> opened{false};

  void open() {
    // The channel may already be open when it is handed over; report the opening once.
    if (!opened.exchange(true)) events.try_push(DataChannelOpened{});
  }
};

void on_open(GstWebRTCDataChannel*, gpointer data) { static_cast<Sink*>(data)->open(); }

void on_close(GstWebRTCDataChannel*, gpointer data) {
  auto* sink = static_cast<Sink*>(data);
  sink->events.try_push(DataChannelClosed{});
}

void on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  static_cast<Sink*>(data)->events.try_push(DataChannelMessage{text ? std::string(text) : std::string(), false});
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  std::string payload;
  if (bytes) {
    gsize size = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (p) payload.assign(p, size);
  }
  static_cast<Sink*>(data)->events.try_push(DataChannelMessage{std::move(payload), true});
}

void on_other(GstWebRTCDataChannel*, gpointer, gpointer data) {
  static_cast<Sink*>(data)->events.try_push(DataChannelOther{});
}

void on_other0(GstWebRTCDataChannel*, gpointer data) { static_cast<Sink*>(data)->events.try_push(DataChannelOther{}); }

void free_sink(gpointer data, GClosure*) { delete static_cast<Sink*>(data); }

}  // namespace

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel)
    : channel_(static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel))) {
  // One sink shared by every signal; the last handler disconnected frees it. Each connection holds
  // its own copy of the queue handle, so freeing is tied to the open handler only.
  auto* sink = new Sink{events_};
  handlers_.push_back(g_signal_connect_data(channel_, "on-open", G_CALLBACK(on_open), sink, free_sink, GConnectFlags{}));
  handlers_.push_back(g_signal_connect(channel_, "on-close", G_CALLBACK(on_close), sink));
  handlers_.push_back(g_signal_connect(channel_, "on-message-string", G_CALLBACK(on_string), sink));
  handlers_.push_back(g_signal_connect(channel_, "on-message-data", G_CALLBACK(on_data), sink));
  handlers_.push_back(g_signal_connect(channel_, "on-error", G_CALLBACK(on_other), sink));
  handlers_.push_back(g_signal_connect(channel_, "on-buffered-amount-low", G_CALLBACK(on_other0), sink));
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) sink->open();
}

GstDataChannel::~GstDataChannel() {
  // Disconnect the others first: the "on-open" connection owns the sink.
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) g_signal_handler_disconnect(channel_, *it);
  events_.close();
  gst_object_unref(channel_);
}

std::string GstDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

boost::asio::awaitable<std::optional<DataChannelEvent>> GstDataChannel::next_event() {
  co_return co_await events_.pop();
}

boost::asio::awaitable<void> GstDataChannel::send_text(std::string_view text) {
  std::string copy(text);
  // Queues the message in the SCTP association without waiting; its outcome is not examined.
  g_signal_emit_by_name(channel_, "send-string", copy.c_str());
  co_return;
}

}  // namespace tamsvelo
