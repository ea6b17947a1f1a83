// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/answerer.hpp"

#include "stream/webrtc/stun_choice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsvelo {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The session is over when its streaming ends, however that came about (the viewer gone, the
// connection deadline, a failed write, a stop from outside): its input ends with it, and the
// connection's threads, sockets and memory go now rather than whenever its handle is dropped.
asio::awaitable<void> run_session(StreamSessionArgs args, std::shared_ptr<PeerConnection> peer) {
  StopFlag stop = args.session.stop;
  auto streaming = stream_session(std::move(args));
  co_await std::move(streaming);
  stop->exchange(true);
  auto stopping = peer->close_silently();
  co_await std::move(stopping);
}

}  // namespace

asio::awaitable<Result<Answer>> create_answer(Runtime& runtime, std::optional<std::uint64_t> mon,
                                              const SessionDescription& offer, const SessionLog& log,
                                              const AnswerOptions& options) {
  if (Status sized = check_offer_size(offer.sdp); !sized) co_return sized.failure();
  // The codec: the offer's H.264 payload with packetization mode 1.
  auto codec = choose_h264(offer.sdp);
  if (!codec) co_return codec.failure();

  SessionRecords session;
  session.monitor = make_monitor_choice(mon.value_or(no_monitor_chosen));
  session.log = log;
  auto handler = std::make_shared<PeerHandler>(runtime, session, options.channel_task);

  IceSettings ice = options.ice;
  auto choosing = usable_stun_servers(options.ice.stun_servers);
  ice.stun_servers = co_await std::move(choosing);
  auto peer = PeerConnection::create(ice, std::move(handler));
  if (!peer) co_return peer.failure();
  // (No co_await inside if-initialisers: GCC 12, see core/runtime.hpp.)
  // The offer first, so that the track goes to the transceiver of the offer's own video section,
  // wherever that section stands among the others.
  const SessionDescription ordered{offer.type, bundle_in_media_order(offer.sdp)};
  Status applied = co_await (*peer)->set_remote_description(ordered);
  if (!applied) co_return applied.failure();
  auto track = (*peer)->add_video_track(*codec);
  if (!track) co_return track.failure();
  auto answer = co_await (*peer)->create_answer();
  if (!answer) co_return answer.failure();
  answer->sdp = name_sent_track(answer->sdp, stream_id, track_id);
  Status set = co_await (*peer)->set_local_description(*answer);
  if (!set) co_return set.failure();

  // Wait (bounded) for the candidates: a notice, a closed channel or the deadline all go on.
  asio::steady_timer timer(co_await asio::this_coro::executor, gathering_deadline);
  co_await (session.gathering_complete.pop() || timer.async_wait(asio::use_awaitable));
  session.gathering_complete.close();

  auto local = (*peer)->local_description();
  if (!local) co_return fail(no_answer_text);

  StreamSessionArgs args{session, *track, options.connect_timeout, options.list_monitors};
  runtime.spawn(run_session(std::move(args), *peer), "stream session");
  co_return Answer{SessionHandle{session.stop, *peer}, *local};
}

asio::awaitable<Result<Answer>> create_answer(Runtime& runtime, std::optional<std::uint64_t> mon,
                                              const SessionDescription& offer, const SessionLog& log) {
  const AnswerOptions options;
  co_return co_await create_answer(runtime, mon, offer, log, options);
}

}  // namespace tamsvelo
