// The one-slot notices, the offer's codec choice, the answer's track naming and the peer handler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async_queue.hpp"
#include "core/runtime.hpp"
#include "stream/webrtc/peer_handler.hpp"
#include "stream/webrtc/sdp.hpp"
#include "test_support.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;

// The queue has one slot: the first notice fills it, the second is dropped, and destroying the
// only sender closes the queue.
TEST(NoticeSender, HoldsOneNoticeAndClosesTheQueueWhenItGoes) {
  AsyncQueue<Notice> queue{1};
  auto sender = std::make_unique<NoticeSender>(queue);
  EXPECT_TRUE(sender->try_send());
  EXPECT_FALSE(sender->try_send());  // the slot is full: dropped
  Runtime runtime(2);
  std::atomic<int> outcome{-1};
  // The coroutine gets its own copy of the queue, and that copy still sees the pushed notice and
  // the closing, so copies share one channel.
  runtime.spawn([](AsyncQueue<Notice> q, std::atomic<int>& out) -> asio::awaitable<void> {
    auto first = co_await q.pop();
    auto second = co_await q.pop();  // woken by the closing of the channel
    // Both pops are packed into one number, the first in the tens and the second in the units; 10
    // means a notice and then the end of the queue.
    out = (first ? 1 : 0) * 10 + (second ? 1 : 0);
  }(queue, outcome));
  // The pause gives the coroutine time to take the notice and wait on the second pop before the
  // sender is destroyed.
  std::this_thread::sleep_for(50ms);
  sender.reset();
  ASSERT_TRUE(eventually([&] { return outcome >= 0; }));
  EXPECT_EQ(outcome, 10);
  // After the close, pushes fail even though the slot is empty again.
  EXPECT_FALSE(queue.try_push(Notice{}));  // closed: later sends fail
}

TEST(AsyncQueue, WakesAWaiterFromAnotherThreadAndLosesNothingToACancelledWait) {
  AsyncQueue<int> queue;
  Runtime runtime(2);
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  runtime.spawn([](AsyncQueue<int> q, std::mutex& m, std::vector<std::string>& seen,
                   std::atomic<bool>& done) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first wait has nothing to take and loses to its 30 ms timer, so a pop is cancelled
    // before anything is pushed; the next two rounds get 1 and 2, and the loop below must still
    // find 3, 4, 5 and the end.
    for (auto limit : {30ms, 60000ms, 60000ms}) {
      asio::steady_timer timer(ex, limit);
      // The awaitable-operators || runs both waits and returns a variant: index 0 holds the pop's
      // optional, index 1 the timer's result, and the loser is cancelled.
      auto got = co_await (q.pop() || timer.async_wait(asio::use_awaitable));
      std::lock_guard lock(m);
      if (got.index() == 1) seen.push_back("timeout");
      else if (auto& v = std::get<0>(got)) seen.push_back(std::to_string(*v));
      else seen.push_back("end");
    }
    // Items pushed while nobody waited are all there, in order.
    for (;;) {
      auto v = co_await q.pop();
      std::lock_guard lock(m);
      seen.push_back(v ? std::to_string(*v) : "end");
      if (!v) break;
    }
    done = true;
  }(queue, m, seen, done));
  // The producer waits for the first entry, the timeout, so every push comes after the cancelled
  // pop.
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return seen.size() >= 1; }));
  std::thread producer([&] {
    for (int i = 1; i <= 5; ++i) queue.try_push(i);
    queue.close();
  });
  producer.join();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  std::vector<std::string> expected{"timeout", "1", "2", "3", "4", "5", "end"};
  EXPECT_EQ(seen, expected);
}

// A trimmed offer with the given video payloads: {pt, fmtp}.
std::string offer_with(const std::vector<std::pair<int, std::string>>& payloads, bool twcc = true) {
  std::string pts;
  for (auto& [pt, _] : payloads) pts += " " + std::to_string(pt);
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF" + pts +
                    "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
  // The transport-wide congestion control extension goes under id 4, the id the codec tests
  // expect.
  if (twcc) sdp += "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  for (auto& [pt, fmtp] : payloads) {
    // The fmtp text "vp8" marks a VP8 payload; an empty fmtp on an H264 payload writes no fmtp
    // line at all.
    sdp += "a=rtpmap:" + std::to_string(pt) + (fmtp == "vp8" ? " VP8/90000\r\n" : " H264/90000\r\n");
    if (fmtp != "vp8" && !fmtp.empty()) sdp += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  }
  return sdp;
}

// The cases show the order: payload 104 with 640c1f ahead of the same profile under 106, 640c1f
// under any number, then 42e01f ahead of 42001f, packetization mode 0 never, and other profiles in
// offer order; the profile comes back in lower case even when offered as 640C1F.
TEST(ChooseH264, PrefersTheRegisteredPayloadThenTheProfilesInOrder) {
  const std::string pm1 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  const std::string pm0 = "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=";
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> payloads;
    int pt;
    std::string profile;
  };
  std::vector<Case> cases = {
      {"104 with 640c1f first", {{102, pm1 + "42e01f"}, {104, pm1 + "640c1f"}, {106, pm1 + "640c1f"}}, 104, "640c1f"},
      {"640c1f under another number", {{102, pm1 + "42e01f"}, {106, pm1 + "640C1F"}}, 106, "640c1f"},
      {"42e01f before 42001f", {{102, pm1 + "42001f"}, {108, pm1 + "42e01f"}}, 108, "42e01f"},
      {"mode 0 never", {{104, pm0 + "640c1f"}, {102, pm1 + "42001f"}}, 102, "42001f"},
      {"another profile in offer order", {{96, "vp8"}, {116, pm1 + "4d001f"}, {118, pm1 + "64001f"}}, 116, "4d001f"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_h264(offer_with(c.payloads));
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->payload_type, c.pt) << c.what;
    EXPECT_EQ(chosen->profile_level_id, c.profile) << c.what;
    EXPECT_EQ(chosen->twcc_extension_id, 4) << c.what;
  }
  // Without the extmap line the H264 payload is still chosen, with no extension id.
  EXPECT_FALSE(choose_h264(offer_with({{102, pm1 + "42e01f"}}, false))->twcc_extension_id.has_value());
}

// A bad extension id never costs the codec: payload 104 is chosen in every case and only the id is
// left out.
TEST(ChooseH264, ReadsTheTransportCcIdStrictlyAndLeavesABadOneOut) {
  const std::string uri = twcc_extension_uri;
  const std::string pm1 = "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=1;profile-level-id=640c1f\r\n";
  auto offer = [&](const std::string& extmap, const std::string& session_extra = "",
                   const std::string& media_extra = "") {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_extra +
           "m=video 9 UDP/TLS/RTP/SAVPF 104\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + media_extra +
           "a=extmap:" + extmap + "\r\n" + pm1;
  };
  const std::string mixed = "a=extmap-allow-mixed\r\n";
  struct Case {
    const char* what;
    std::string sdp;
    std::optional<int> id;
  };
  // One-byte ids run from 1 to 14 and a direction after a slash is dropped; 0, a sign, trailing
  // text, overflow, a missing id, another URI or a longer one give no id, and extmap-allow-mixed
  // at session or media level opens ids 15 to 255.
  const Case cases[] = {
      {"1", offer("1 " + uri), 1},
      {"14", offer("14 " + uri), 14},
      {"with a direction", offer("3/sendrecv " + uri), 3},
      {"0", offer("0 " + uri), std::nullopt},
      {"-1", offer("-1 " + uri), std::nullopt},
      {"15 in one-byte headers", offer("15 " + uri), std::nullopt},
      {"256", offer("256 " + uri), std::nullopt},
      {"abc", offer("abc " + uri), std::nullopt},
      {"99999999999", offer("99999999999 " + uri), std::nullopt},
      {"4x", offer("4x " + uri), std::nullopt},
      {"+4", offer("+4 " + uri), std::nullopt},
      {"no id", offer(" " + uri), std::nullopt},
      {"another extension", offer("4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::nullopt},
      {"a longer uri", offer("4 " + uri + "-02"), std::nullopt},
      {"15 with two-byte headers (session)", offer("15 " + uri, mixed), 15},
      {"255 with two-byte headers (media)", offer("255 " + uri, "", mixed), 255},
      {"256 with two-byte headers", offer("256 " + uri, mixed), std::nullopt},
      {"0 with two-byte headers", offer("0 " + uri, mixed), std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_h264(c.sdp);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->payload_type, 104) << c.what;
    EXPECT_EQ(chosen->twcc_extension_id, c.id) << c.what;
  }
}

// The playout-delay id is read from the same extmap lines as the transport id and checked in the
// same way.
TEST(ChooseH264, ReadsThePlayoutDelayIdBesideTheTransportCcId) {
  const std::string twcc = std::string(" ") + twcc_extension_uri;
  const std::string delay = std::string(" ") + playout_delay_extension_uri;
  auto offer = [](const std::vector<std::string>& extmaps) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                      "m=video 9 UDP/TLS/RTP/SAVPF 104\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
    for (const auto& e : extmaps) sdp += "a=extmap:" + e + "\r\n";
    return sdp + "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=1;profile-level-id=640c1f\r\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> extmaps;
    std::optional<int> twcc, playout_delay;
  };
  // An id already taken by the transport extension is not given to playout delay as well, and when
  // one URI is named twice its first id is kept.
  const Case cases[] = {
      {"as Chromium offers them", {"4" + twcc, "5" + delay, "6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type"}, 4, 5},
      {"playout delay first", {"2" + delay, "9" + twcc}, 9, 2},
      {"playout delay alone", {"7" + delay}, std::nullopt, 7},
      {"neither", {"3 urn:ietf:params:rtp-hdrext:sdes:mid"}, std::nullopt, std::nullopt},
      {"an id out of range", {"4" + twcc, "15" + delay}, 4, std::nullopt},
      {"a longer uri", {"4" + twcc, "5" + delay + "-02"}, 4, std::nullopt},
      {"both under one id", {"4" + twcc, "4" + delay}, 4, std::nullopt},
      {"named twice, the first counts", {"5" + delay, "6" + delay}, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    auto chosen = choose_h264(offer(c.extmaps));
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->twcc_extension_id, c.twcc) << c.what;
    EXPECT_EQ(chosen->playout_delay_extension_id, c.playout_delay) << c.what;
  }
}

// Both limits are checked: the count of candidate lines and the total size of the offer.
TEST(CheckOfferSize, RefusesOversizedOffersAndTooManyCandidates) {
  const std::string candidate = "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n";
  auto with_candidates = [&](std::size_t n) {
    std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 104\r\n";
    for (std::size_t i = 0; i < n; ++i) sdp += candidate;
    return sdp;
  };
  // Exactly the limit is accepted; one more is refused with the candidate text.
  EXPECT_TRUE(check_offer_size(with_candidates(max_offer_candidates)));
  auto many = check_offer_size(with_candidates(max_offer_candidates + 1));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), too_many_candidates_text);
  // The attribute name inside another line is no candidate.
  EXPECT_TRUE(check_offer_size(with_candidates(max_offer_candidates) + "a=x:a=candidate:\r\n"));

  // "v=0\r\n" is 5 bytes, so 5 plus the limit minus 4 gives one byte over the limit; dropping one
  // byte below lands exactly on the limit, which passes.
  std::string big = "v=0\r\n" + std::string(max_offer_bytes - 4, 'x');
  EXPECT_EQ(big.size(), max_offer_bytes + 1);
  auto large = check_offer_size(big);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), offer_too_large_text);
  big.pop_back();
  EXPECT_TRUE(check_offer_size(big));
}

// Each of these offers lacks an H264 payload with packetization mode 1, and each fails with the
// same no-H264 text.
TEST(ChooseH264, FailsWithoutPacketizationModeOne) {
  for (auto payloads : std::vector<std::vector<std::pair<int, std::string>>>{
           {{96, "vp8"}},
           {{104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"}},
           {{104, ""}},  // no fmtp: packetization mode 0
       }) {
    auto chosen = choose_h264(offer_with(payloads));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), no_h264_text);
  }
}

// The mids of a BUNDLE group are reordered to the order of their m-sections, and an offer already
// in that order comes back unchanged.
TEST(BundleInMediaOrder, ListsTheGroupsMidsInTheOrderOfTheirSections) {
  const std::string swapped =
      "v=0\r\na=group:BUNDLE 0 1\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=mid:0\r\n";
  const std::string ordered =
      "v=0\r\na=group:BUNDLE 1 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=mid:0\r\n";
  EXPECT_EQ(bundle_in_media_order(swapped), ordered);
  EXPECT_EQ(bundle_in_media_order(ordered), ordered);
  // A mid without a section is kept (last) for the stack to judge; other group kinds are untouched.
  const std::string odd = "v=0\na=group:BUNDLE 7 1 0\na=group:LS 1 0\nm=video 9 X 1\na=mid:0\nm=audio 9 X 1\na=mid:1\n";
  // The bare \n line ends come back as \r\n; the unknown mid 7 moves behind the known ones, and
  // the LS group keeps its order.
  EXPECT_EQ(bundle_in_media_order(odd),
            "v=0\r\na=group:BUNDLE 0 1 7\r\na=group:LS 1 0\r\nm=video 9 X 1\r\na=mid:0\r\nm=audio 9 X 1\r\n"
            "a=mid:1\r\n");
}

// The track id in the ssrc msid line becomes "screen", and one a=msid line is added after the ssrc
// lines, before a=sendonly.
TEST(NameSentTrack, NamesTheVideoTrackOnce) {
  const std::string answer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=ssrc:5 msid:tamsvelo webrtctransceiver0\r\n"
      "a=ssrc:5 cname:x\r\na=sendonly\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  const std::string named = name_sent_track(answer, "tamsvelo", "screen");
  EXPECT_EQ(named,
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=ssrc:5 msid:tamsvelo screen\r\n"
            "a=ssrc:5 cname:x\r\na=msid:tamsvelo screen\r\na=sendonly\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n");
  // A second pass finds the track already named and changes nothing, not even by adding a second
  // a=msid line.
  EXPECT_EQ(name_sent_track(named, "tamsvelo", "screen"), named);
}

// Collects log lines under a mutex, because the session log may be written from the runtime's
// threads while the test reads it.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  SessionLog log() {
    return make_session_log([this](std::string line) {
      std::lock_guard lock(m);
      lines.push_back(std::move(line));
    });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return lines;
  }
};

// Each handler test gets its own runtime, log and session records, with monitor choice 3 and a
// task chosen by the test.
struct HandlerFixture {
  Runtime runtime{2};
  Lines lines;
  SessionRecords session;
  std::shared_ptr<PeerHandler> handler;

  explicit HandlerFixture(ChannelTaskFn task = {}) {
    session.monitor = make_monitor_choice(3);
    session.log = lines.log();
    handler = std::make_shared<PeerHandler>(runtime, session, std::move(task));
  }
};

// Each state writes one line with its name; disconnected, failed and closed set the stop flag, and
// only connected fills the one-slot connected notice.
TEST(PeerHandler, WritesOneLinePerStateAndStopsOnTheEndingStates) {
  struct Case {
    PeerState state;
    const char* line;
    bool stops;
    bool notices;
  };
  const Case cases[] = {
      {PeerState::unspecified, "연결 상태: Unspecified", false, false},
      {PeerState::new_, "연결 상태: new", false, false},
      {PeerState::connecting, "연결 상태: connecting", false, false},
      {PeerState::connected, "연결 상태: connected", false, true},
      {PeerState::disconnected, "연결 상태: disconnected", true, false},
      {PeerState::failed, "연결 상태: failed", true, false},
      {PeerState::closed, "연결 상태: closed", true, false},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    f.handler->on_peer_state(c.state);
    EXPECT_EQ(f.lines.get(), std::vector<std::string>{c.line});
    EXPECT_EQ(f.session.stop->load(), c.stops) << c.line;
    // A failed push means the handler already filled the one slot.
    EXPECT_EQ(!f.session.peer_connected.try_push(Notice{}), c.notices) << c.line;  // full when notified
  }
}

// An ending state sets the stop flag, and a later connected still writes its line but leaves the
// flag set.
TEST(PeerHandler, ConnectedAfterAnEndDoesNotReviveAndExtraNoticesAreDropped) {
  HandlerFixture f;
  f.handler->on_peer_state(PeerState::connecting);
  f.handler->on_peer_state(PeerState::connected);
  f.handler->on_peer_state(PeerState::connected);  // the slot holds one
  f.handler->on_peer_state(PeerState::disconnected);
  f.handler->on_peer_state(PeerState::connected);
  EXPECT_TRUE(f.session.stop->load());
  EXPECT_EQ(f.lines.get(), (std::vector<std::string>{"연결 상태: connecting", "연결 상태: connected",
                                                      "연결 상태: connected", "연결 상태: disconnected",
                                                      "연결 상태: connected"}));
  f.handler->on_ice_state(GatheringState::gathering);
  // A push succeeds here because the gathering state left the completion slot empty.
  EXPECT_TRUE(f.session.gathering_complete.try_push(Notice{}));  // gathering is no completion
  HandlerFixture g;
  // Two completions fill the one slot and the second is dropped.
  g.handler->on_ice_state(GatheringState::complete);
  g.handler->on_ice_state(GatheringState::complete);
  EXPECT_FALSE(g.session.gathering_complete.try_push(Notice{}));
  g.session.gathering_complete.close();  // the answer went out: later completions are dropped quietly
  // A completion after the close is dropped without an error line, so the log stays empty.
  g.handler->on_ice_state(GatheringState::complete);
  EXPECT_TRUE(g.lines.get().empty());
}

// A channel whose event stream ends at once and whose sends do nothing, so a task started on it
// only has its arguments to record.
class NullChannel : public DataChannel {
 public:
  std::string label() const override { return "x"; }
  asio::awaitable<std::optional<DataChannelEvent>> next_event() override { co_return std::nullopt; }
  asio::awaitable<void> send_text(std::string_view) override { co_return; }
};

// Each data channel starts one task, given the same stop flag, monitor choice and geometry the
// session holds, and starting it writes no log line.
TEST(PeerHandler, StartsOneTaskPerDataChannelWithTheSessionRecords) {
  std::mutex m;
  std::vector<std::shared_ptr<DataChannel>> started;
  StopFlag seen_stop;
  MonitorChoice seen_monitor;
  std::shared_ptr<CaptureGeometry> seen_geometry;
  HandlerFixture f([&](std::shared_ptr<DataChannel> channel, SessionRecords session) -> asio::awaitable<void> {
    std::lock_guard lock(m);
    started.push_back(channel);
    seen_stop = session.stop;
    seen_monitor = session.monitor;
    seen_geometry = session.geometry;
    co_return;
  });
  auto a = std::make_shared<NullChannel>();
  auto b = std::make_shared<NullChannel>();
  f.handler->on_data_channel(a);
  f.handler->on_data_channel(b);
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return started.size() == 2; }));
  std::lock_guard lock(m);
  // The two tasks run on a runtime with two threads, so they may start in either order.
  EXPECT_TRUE((started[0] == a && started[1] == b) || (started[0] == b && started[1] == a));
  EXPECT_EQ(seen_stop, f.session.stop);
  EXPECT_EQ(seen_monitor, f.session.monitor);
  EXPECT_EQ(seen_geometry, f.session.geometry);
  EXPECT_TRUE(f.lines.get().empty());
}

}  // namespace
}  // namespace tamsvelo
