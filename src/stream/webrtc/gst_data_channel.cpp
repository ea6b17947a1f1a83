// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/gst_data_channel.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "stream/webrtc/gst_owned.hpp"

namespace tamsvelo {
namespace {

// State shared by every signal handler of one channel: a copy of the adapter's event queue handle,
// assigned in the constructor, and whether the opening has been reported yet.
struct Sink {
  AsyncQueue<DataChannelEvent> events;
  // Atomic because open() can run from a GStreamer thread in on_open and from the constructor's
  // ready-state check; the exchange lets only the first caller push DataChannelOpened.
  std::atomic<bool> opened{false};

  void open() {
    // The channel may already be open when it is handed over; report the opening once.
    if (!opened.exchange(true)) events.try_push(DataChannelOpened{});
  }
};

// Each signal connection holds its own reference to the sink, so a handler still running on a
// GStreamer thread while the adapter disconnects never sees it freed.
using SinkRef = std::shared_ptr<Sink>;
// The user data of each connection is the SinkRef that connect_with stored; dereferencing it gives
// the one Sink all connections share.
Sink& sink_of(gpointer data) { return *UserData<SinkRef>::of(data); }

void on_open(GstWebRTCDataChannel*, gpointer data) { sink_of(data).open(); }

void on_close(GstWebRTCDataChannel*, gpointer data) { sink_of(data).events.try_push(DataChannelClosed{}); }

void on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  // A null text still yields a message, an empty one; the second field is false here and true in
  // on_data, which tells text from binary payloads.
  sink_of(data).events.try_push(DataChannelMessage{text ? std::string(text) : std::string(), false});
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  std::string payload;
  // A null GBytes, or one whose data pointer is null, still produces an empty binary message
  // rather than none.
  if (bytes) {
    gsize size = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (p) payload.assign(p, size);
  }
  sink_of(data).events.try_push(DataChannelMessage{std::move(payload), true});
}

// on-error carries one extra argument, ignored here; the error and on-buffered-amount-low
// (on_other0) are both reported only as DataChannelOther.
void on_other(GstWebRTCDataChannel*, gpointer, gpointer data) { sink_of(data).events.try_push(DataChannelOther{}); }

void on_other0(GstWebRTCDataChannel*, gpointer data) { sink_of(data).events.try_push(DataChannelOther{}); }

}  // namespace

// channel is the adapter's own reference; handlers keeps every connection id so the destructor can
// disconnect each one.
struct GstDataChannel::Impl {
  explicit Impl(GstWebRTCDataChannel* c) : channel(ref_of(c)) {}
  GstRef<GstWebRTCDataChannel> channel;
  AsyncQueue<DataChannelEvent> events;
  std::vector<gulong> handlers;
};

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel)
    : impl_(std::make_unique<Impl>(channel)) {
  GstWebRTCDataChannel* channel_ = impl_->channel.get();
  // Each connect call below copies this shared_ptr into its connection's user data, so the sink
  // lives until the last connection is gone.
  auto sink = std::make_shared<Sink>();
  sink->events = impl_->events;
  // Captures by reference, so it is valid only while the constructor runs.
  auto connect = [&](const char* signal, GCallback callback) {
    impl_->handlers.push_back(connect_with(channel_, signal, callback, sink));
  };
  connect("on-open", G_CALLBACK(on_open));
  connect("on-close", G_CALLBACK(on_close));
  connect("on-message-string", G_CALLBACK(on_string));
  connect("on-message-data", G_CALLBACK(on_data));
  connect("on-error", G_CALLBACK(on_other));
  connect("on-buffered-amount-low", G_CALLBACK(on_other0));
  // Starts as CONNECTING, so a channel whose ready-state is not read as OPEN reports no opening
  // here.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  // Read only after the handlers are connected: an opening that happens in between reaches
  // on_open, and the exchange in open() keeps the two paths to a single event.
  g_object_get(channel_, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) sink->open();
}

GstDataChannel::~GstDataChannel() {
  // Disconnecting frees each connection's SinkRef; a handler still running keeps its own reference
  // until it returns.
  for (gulong handler : impl_->handlers) g_signal_handler_disconnect(impl_->channel.get(), handler);
  // Closes the adapter's queue after the handlers are gone.
  impl_->events.close();
}

void GstDataChannel::end_events() const { impl_->events.close(); }

AsyncQueue<DataChannelEvent> GstDataChannel::events() const { return impl_->events; }

std::string GstDataChannel::label() const {
  gchar* raw_label = nullptr;
  // g_object_get hands out a newly allocated copy of the label; GStringPtr frees it on every path,
  // and a null label becomes "".
  g_object_get(impl_->channel.get(), "label", &raw_label, nullptr);
  GStringPtr label(raw_label);
  return label ? label.get() : "";
}

// Waits for the next event the handlers pushed, in the order they pushed them.
boost::asio::awaitable<std::optional<DataChannelEvent>> GstDataChannel::next_event() {
  co_return co_await impl_->events.pop();
}

boost::asio::awaitable<void> GstDataChannel::send_text(std::string_view text) {
  // A string_view need not end in NUL, so the copy provides the C string that send-string takes.
  std::string copy(text);
  // Queues the message in the SCTP association without waiting; its outcome is not examined.
  g_signal_emit_by_name(impl_->channel.get(), "send-string", copy.c_str());
  co_return;
}

}  // namespace tamsvelo
