// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The offer/answer steps: webrtcbin's promise operations, awaited on the caller's strand.
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

#include "stream/webrtc/peer_core.hpp"

namespace tamsvelo {
namespace asio = boost::asio;

namespace {

// Covers every missing piece: a null reply, no "error" field, a field that yields no GError, or a
// GError without a message all give the fallback; ErrorPtr releases the GError that
// gst_structure_get hands back.
std::string error_text(const GstStructure* reply, const char* fallback) {
  if (!reply || !gst_structure_has_field(reply, "error")) return fallback;
  GError* raw_error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw_error, nullptr);
  ErrorPtr error(raw_error);
  if (!error) return fallback;
  return error->message ? error->message : fallback;
}

// Runs one webrtcbin promise operation and waits for its reply (a copy, possibly empty).
asio::awaitable<StructurePtr> run_promise(GstElement* webrtc, const char* signal, gpointer argument) {
  using ReplySlot = UserData<AsyncQueue<StructurePtr>>;
  // The change function runs on whichever thread webrtcbin resolves the promise on; the reply
  // belongs to the promise, so a copy is pushed into this one-slot queue for the awaiting
  // coroutine.
  AsyncQueue<StructurePtr> reply(1);
  PromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        const GstStructure* r = gst_promise_get_reply(p);
        ReplySlot::of(data).try_push(StructurePtr(r ? gst_structure_copy(r) : nullptr));
      },
      ReplySlot::make(reply), ReplySlot::free));
  g_signal_emit_by_name(webrtc, signal, argument, promise.get());
  // Our reference goes right after the emit; the queue slot handed to the promise is released
  // through ReplySlot::free when the promise itself is freed.
  promise.reset();
  // An empty pop gives an empty structure, which callers read as a missing reply.
  auto got = co_await reply.pop();
  co_return got ? std::move(*got) : StructurePtr{};
}

// Fails only when GStreamer cannot parse the text; whether the SDP fits the offer/answer exchange
// is left to webrtcbin.
Result<DescriptionPtr> parse_description(const SessionDescription& d, GstWebRTCSDPType type) {
  GstSDPMessage* raw_sdp = nullptr;
  gst_sdp_message_new(&raw_sdp);
  // Owned here until release hands it to the description, so an early failure frees it.
  SdpMessagePtr sdp(raw_sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()), static_cast<guint>(d.sdp.size()),
                                   sdp.get()) != GST_SDP_OK)
    return fail("SDP를 읽을 수 없음");
  // The description takes the message over.
  return DescriptionPtr(gst_webrtc_session_description_new(type, sdp.release()));
}

SessionDescription to_description(const GstWebRTCSessionDescription* d) {
  // A null text from GStreamer becomes an empty SDP string rather than a failure.
  GStringPtr text(gst_sdp_message_as_text(d->sdp));
  return SessionDescription{gst_webrtc_sdp_type_to_string(d->type), text ? text.get() : ""};
}

}  // namespace

asio::awaitable<Status> PeerConnection::set_remote_description(const SessionDescription& offer) {
  // stop_pipeline moves the webrtcbin reference out, so after a stop every negotiation step fails
  // with the closed message.
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  // Any type other than "answer" is treated as an offer, so "pranswer" is applied as an offer.
  auto desc = parse_description(offer, offer.type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER);
  if (!desc) co_return desc.failure();
  auto reply = co_await run_promise(core_->webrtc.get(), "set-remote-description", desc->get());
  // A missing reply counts as success here; only an explicit "error" field fails the step.
  if (reply && gst_structure_has_field(reply.get(), "error"))
    co_return fail(error_text(reply.get(), "remote description 설정 실패"));
  co_return Status{};
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  auto reply = co_await run_promise(core_->webrtc.get(), "create-answer", nullptr);
  // Unlike the set steps, the answer itself is in the reply, so a missing reply is a failure.
  if (!reply) co_return fail("answer 생성 실패");
  if (gst_structure_has_field(reply.get(), "error")) co_return fail(error_text(reply.get(), "answer 생성 실패"));
  GstWebRTCSessionDescription* raw_answer = nullptr;
  gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  // gst_structure_get gives its own copy of the boxed answer, freed by DescriptionPtr after it is
  // turned into text.
  DescriptionPtr answer(raw_answer);
  if (!answer) co_return fail("answer 생성 실패");
  co_return to_description(answer.get());
}

asio::awaitable<Status> PeerConnection::set_local_description(const SessionDescription& answer) {
  if (!core_->webrtc) co_return fail("연결이 닫힘");
  // Mirrors set_remote_description the other way round: anything but "offer", "pranswer" included,
  // is applied as an answer.
  auto desc = parse_description(answer, answer.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!desc) co_return desc.failure();
  auto reply = co_await run_promise(core_->webrtc.get(), "set-local-description", desc->get());
  if (reply && gst_structure_has_field(reply.get(), "error"))
    co_return fail(error_text(reply.get(), "local description 설정 실패"));
  // Reached only when the local description was accepted, so a failed step starts no transport
  // watch.
  watch_transports(*core_);
  co_return Status{};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  if (!core_->webrtc) return std::nullopt;
  GstWebRTCSessionDescription* raw_desc = nullptr;
  // Empty until a local description is set; the boxed value read from the property is a copy owned
  // by DescriptionPtr.
  g_object_get(core_->webrtc.get(), "local-description", &raw_desc, nullptr);
  DescriptionPtr desc(raw_desc);
  if (!desc) return std::nullopt;
  return to_description(desc.get());
}

}  // namespace tamsvelo
