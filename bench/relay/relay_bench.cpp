// Prints the median (of 20) time from start_agent to "online" against the loopback test service,
// and from an offer leaving a viewer device to the answer reaching it through the relay: two
// loopback relay hops around the host's handling, which is almost all of it (the program's
// answerer with ICE gathering on loopback, GStreamer already initialised by an unmeasured offer).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/relay_fixture.hpp"
#include "stream/webrtc/answerer.hpp"

namespace {
using namespace tamsvelo;
using namespace tamsvelo::testing;
using Clock = std::chrono::steady_clock;

constexpr int runs = 20;

// A Chromium-shaped offer: receive-only H.264 video and the data channel.
const std::string offer_sdp =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 106\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  std::printf("%-34s median %8.2f ms  (min %.2f, max %.2f, n=%zu)\n", what, figures[figures.size() / 2],
              figures.front(), figures.back(), figures.size());
}

}  // namespace

int main() {
  TestService svc(two_accounts());
  Host host(svc.base_url());
  Runtime& runtime = host.runtime;
  host.relay.answer = [&runtime](std::optional<std::uint64_t> mon, const SessionDescription& offer,
                                        const SessionLog& log) -> boost::asio::awaitable<Result<Answer>> {
    AnswerOptions options;
    options.ice = loopback_ice_settings();
    co_return co_await create_answer(runtime, mon, offer, log, options);
  };

  std::vector<double> online;
  for (int i = 0; i < runs; ++i) {
    stop_agent(*host.state);
    const auto start = Clock::now();
    host.start();
    while (!host.online()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    online.push_back(ms(Clock::now() - start));
  }
  report("start_agent -> online", online);

  RelayDevice viewer(svc.port(), "token-a2");
  std::vector<double> answers;
  for (int i = -1; i < runs; ++i) {  // the first offer initialises GStreamer and is not counted
    const std::string sid = "bench-" + std::to_string(i);
    const auto start = Clock::now();
    viewer.signal(host.id(), {{"kind", "offer"}, {"sid", sid}, {"sdp", {{"type", "offer"}, {"sdp", offer_sdp}}}});
    auto reply = viewer.read_signal(host.id(), {"answer", "reject"});
    const auto took = Clock::now() - start;
    if (reply.value("kind", "") != "answer") {
      std::fprintf(stderr, "offer refused: %s\n", reply.dump().c_str());
      return 1;
    }
    if (i >= 0) answers.push_back(ms(took));
    viewer.signal(host.id(), {{"kind", "bye"}, {"sid", sid}});
  }
  report("offer -> answer (through relay)", answers);
  return 0;
}
