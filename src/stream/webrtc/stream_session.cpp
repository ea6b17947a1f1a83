// GCC 12 and asio's coroutine frames: see core/runtime.hpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "stream/webrtc/stream_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/locked.hpp"
#include "stream/hub/hub.hpp"
#include "stream/webrtc/sdp.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds clamp_sample_duration(std::chrono::nanoseconds elapsed) {
  if (elapsed < min_sample_duration) return min_sample_duration;
  if (elapsed > max_sample_duration) return max_sample_duration;
  return elapsed;
}

std::uint64_t default_monitor(const std::vector<MonitorInfo>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m.index;
  return 0;
}

bool starts_decoding(std::span<const std::uint8_t> access_unit) {
  // Annex B: NAL units after 00 00 01 (a four-byte start code ends in the same three bytes).
  for (std::size_t i = 0; i + 3 < access_unit.size(); ++i) {
    if (access_unit[i] != 0 || access_unit[i + 1] != 0 || access_unit[i + 2] != 1) continue;
    if ((access_unit[i + 3] & 0x1F) == 5) return true;  // a slice of an IDR picture
    i += 2;
  }
  return false;
}

asio::awaitable<void> stream_session(StreamSessionArgs args) {
  const SessionRecords& session = args.session;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto connect_by = Clock::now() + args.connect_timeout;

  // The chosen monitor's hub is joined at once, so capture and encoder are set up while ICE and
  // DTLS complete rather than after them.
  auto [sender, receiver] = make_frame_channel();
  auto desired = [&] {
    std::uint64_t chosen = session.monitor->load();
    return chosen != no_monitor_chosen ? chosen : default_monitor(args.list_monitors());
  };
  std::uint64_t current = desired();
  Subscription subscription = subscribe(current, sender, session.log);

  // 1. The connection, at most connect_timeout from the start. Pictures made meanwhile cannot be
  // sent: they are dropped as they come.
  for (;;) {
    timer.expires_at(std::min(connect_by, Clock::now() + session_tick));
    auto waited = co_await (session.peer_connected.pop() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 0) break;
    while (receiver.try_receive()) {
    }
    // A session ended before it connected leaves the hub it joined at once.
    if (session.stop->load()) {
      unsubscribe(subscription);
      co_return;
    }
    if (Clock::now() >= connect_by) {
      (*session.log)(not_connected_text);
      session.stop->exchange(true);
      unsubscribe(subscription);
      co_return;
    }
  }

  // 2, 3. Payload type and SSRC.
  const std::uint8_t payload_type = args.track->send_payload_type().value_or(default_h264_payload_type);
  const auto ssrcs = args.track->ssrcs();
  if (ssrcs.empty()) {
    unsubscribe(subscription);
    co_return;
  }
  const std::uint32_t ssrc = ssrcs.front();

  // The first picture the viewer gets must be one it can decode: what was made before the
  // connection is dropped, a key frame is asked for, and pictures before it are passed over.
  while (receiver.try_receive()) {
  }
  subscription.hub()->keyframe_requested = true;
  bool decodable = false;
  // A viewer's PLI or FIR asks the hub it watches for a key frame.
  auto watched = std::make_shared<Locked<std::weak_ptr<Hub>>>(subscription.hub());
  args.track->set_keyframe_request_handler([watched] {
    if (auto hub = watched->get().lock()) hub->keyframe_requested = true;
  });

  // Write each frame as it comes; every tick, follow the monitor choice and copy the hub's
  // geometry. The first tick is due at once.
  auto next_tick = Clock::now();
  auto last = Clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    auto got = co_await (receiver.next() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) {
      auto& frame = std::get<0>(got);
      if (!frame) break;
      if (session.stop->load()) break;
      if (!decodable && !starts_decoding(frame->bytes())) continue;
      decodable = true;
      auto now = Clock::now();
      auto duration = clamp_sample_duration(now - last);
      last = now;
      if (!args.track->write_sample(*frame, duration, ssrc, payload_type)) break;
      continue;
    }
    // A tick.
    next_tick += session_tick;
    if (auto now = Clock::now(); next_tick < now) next_tick = now + session_tick;
    if (session.stop->load()) break;
    std::uint64_t wanted = desired();
    if (wanted != current) {
      current = wanted;
      // Join the new hub before leaving the old one: the session is never without a hub.
      Subscription joined = subscribe(current, sender, session.log);
      watched->set(joined.hub());
      unsubscribe(subscription);
      subscription = std::move(joined);
    }
    GeometryRect rect = subscription.hub()->geometry.get();
    session.geometry->set(rect);
    // The hub's encoder follows the slowest of its viewers' paths.
    if (auto path = args.track->path_estimate()) {
      subscription.hub()->budget.report(subscription.id(), path->media_bps, path->receiving);
      if (path->key_frame_needed) subscription.hub()->keyframe_requested = true;
    }
    if (auto rate = subscription.hub()->budget.current()) args.track->set_picture_rate(*rate);
  }

  // Leave the hub and say so; frames still queued are dropped with the receiver.
  args.track->set_keyframe_request_handler({});
  unsubscribe(subscription);
  sender = FrameSender{};
  (*session.log)(streaming_ended_text);
  receiver.close();
}

}  // namespace tamsvelo
