// The relay client against the loopback test service: going online, the back-off between
// attempts, the ends that stop it, keep-alive timing, signals from the pages and offers from other
// devices (answered here by a stand-in answerer; the real one is driven by the end-to-end test).
#include <openssl/pem.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <mutex>

#include "agent/device_name.hpp"
#include "agent/relay_protocol.hpp"
#include "agent/relay_sender.hpp"
#include "build_settings.hpp"
#include "core/tls.hpp"
#include "relay_fixture.hpp"
#include "stream/webrtc/answerer.hpp"

namespace tamsvelo {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Host;
using testing::RelayDevice;
using testing::TestService;

// Stands in for the relay client's back-off wait in most tests: whatever number of seconds the
// client asks for, it sleeps 5 ms on the coroutine's own executor, so retries follow almost at
// once.
boost::asio::awaitable<void> short_wait() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(RelayUrl, SchemesRewrittenAndWsAppendedNothingElse) {
  // Each pair is a server text and the relay address expected from it. The scheme is rewritten
  // wherever it appears, even inside the query. A trailing slash is kept, giving "//ws". Text
  // without a scheme only gets "/ws" appended.
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.example", "wss://svc.example/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {"https://svc.example/", "wss://svc.example//ws"},
      {"http://a/?next=http://b", "ws://a/?next=ws://b/ws"},
      {"svc.example", "svc.example/ws"},
  };
  // Streaming `server` into the failure names the case that broke.
  for (const auto& [server, url] : cases) EXPECT_EQ(relay_url(server), url) << server;
}

TEST(RelayClient, GoesOnlineWithTheAssignedIdSavedAndAuthFirst) {
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  // Before `start` the state reads "off", so every later status comes from the relay client.
  EXPECT_EQ(host_state(*host.state).status, "off");
  host.start();
  // `eventually` polls every 10 ms for up to 20 s.
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  const std::string id = host.id();
  EXPECT_FALSE(id.empty());
  // The assigned id must be made only of digits; a later test shows anything else is refused.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);

  // The state reads online a moment before its event has gone out.
  std::vector<std::string> texts;
  // The lambda runs again on every poll, so `texts` is cleared first; otherwise earlier polls'
  // copies would pile up and pass the size check too early.
  ASSERT_TRUE(eventually([&] {
    texts.clear();
    for (const auto& e : host.app->events())
      if (e.name == "host-state") texts.push_back(e.text);
    return texts.size() >= 2;
  }));
  EXPECT_EQ(texts[0], R"({"status":"connecting","id":null,"message":"중개 서버 연결 중…"})");
  EXPECT_EQ(texts[1], R"({"status":"online","id":")" + id + R"(","message":"온라인 — 다른 기기에서 접속 가능"})");
  // The id also reaches the configuration file on disk, quoted as a JSON string.
  EXPECT_NE(testing::read_file(host.dir.path() / "config.json").find("\"" + id + "\""), std::string::npos);
  {
    // The config lock is awaitable and `run_awaitable` drives it to completion here. The block
    // ends the guard before the checks that follow.
    auto config = testing::run_awaitable(host.state->config.lock());
    EXPECT_EQ(config->device_id, id);
  }

  // Texts the host's first relay connection sent, in the order the relay received them.
  auto sent = testing::texts_sent(svc.relay_state(), 1);
  ASSERT_GE(sent.size(), 3u);
  // Keys come out in sorted order because nlohmann's default object keeps its keys in a sorted
  // map; auth must be the very first text.
  EXPECT_EQ(sent[0], R"({"token":"token-a","type":"auth"})");
  // Built and dumped compactly without ASCII escaping, so it matches the wire byte for byte even
  // when the device name is not ASCII; "id" is null because this host had no saved id.
  const std::string registration = json{{"id", nullptr}, {"name", local_device_name()}, {"os", "Linux"},
                                        {"type", "register"}, {"ver", std::string(build::version)}}
                                       .dump(-1, ' ', false);
  EXPECT_NE(std::find(sent.begin(), sent.end(), registration), sent.end());
  // A ping is among the first three texts because the ping schedule starts at once rather than one
  // period in.
  EXPECT_NE(std::find(sent.begin(), sent.begin() + 3, R"({"type":"ping"})"), sent.begin() + 3);

  // The device is listed for its account, online, with what it registered.
  auto devices = svc.relay_state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["online"], true);
  EXPECT_EQ(devices[0]["os"], "Linux");
  EXPECT_EQ(devices[0]["ver"], std::string(build::version));
}

TEST(RelayClient, WssThroughTheClientTlsContextWithVerification) {
  // This service also listens with TLS, as `tls_port` and `certificate_pem` below show.
  TestService svc(testing::two_accounts(), true);
  const std::string server = "https://127.0.0.1:" + std::to_string(svc.tls_port());
  {
    // Not in the trust store: the handshake is refused.
    Host host(server);
    host.relay.wait = [](std::uint64_t) { return short_wait(); };
    host.start();
    // A failed certificate check is reported as an "error" state, not as a hang.
    ASSERT_TRUE(eventually([&] { return host_state(*host.state).status == "error"; }));
    // `rfind(prefix, 0) == 0` is a starts-with test on the message.
    EXPECT_EQ(host_state(*host.state).message.rfind("연결 실패: ", 0), 0u) << host_state(*host.state).message;
  }
  Host host(server);
  // The client's own verifying context is kept; only the service's certificate is added to its
  // trust store, so the second host succeeds through verification rather than around it.
  auto tls = make_client_tls_context();
  ASSERT_TRUE(tls);
  const std::string pem = svc.certificate_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store((*tls)->native_handle()), cert);
  // `X509_STORE_add_cert` takes its own reference, so freeing the certificate and the BIO here
  // leaves the store intact.
  X509_free(cert);
  BIO_free(bio);
  host.relay.tls = *tls;
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); })) << host_state(*host.state).message;
}

TEST(RelayClient, ARelayThatNeverAnswersEndsTheAttemptAtTheConnectLimit) {
  // It takes the connection (the system queues it) and says nothing: neither the TLS handshake
  // nor the WebSocket's opening handshake is ever answered.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor never accepts, but the kernel still
  // completes the TCP connection from its backlog, so only the handshakes go unanswered.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());
  // The expected message is Beast's own text for its timeout error.
  const std::string timed_out = boost::beast::error_code(boost::beast::error::timeout).message();
  // Both the plain and the TLS address are tried, since each has its own handshake that must be
  // bounded.
  for (const std::string& server : {"http://127.0.0.1:" + port, "https://127.0.0.1:" + port}) {
    Host host(server);
    host.relay.connect_limit = 200ms;
    std::atomic<int> waits{0};
    // Each call to the wait follows one ended attempt, so two calls mean the limit ended an
    // attempt and the client then tried again.
    host.relay.wait = [&](std::uint64_t) {
      ++waits;
      return short_wait();
    };
    host.start();
    ASSERT_TRUE(eventually([&] { return waits >= 2; })) << server;  // ended, and tried again
    std::size_t ends = 0;
    // Every error state must carry the timeout text; at least two of them show each attempt ended
    // the same way.
    for (const auto& s : host.host_states())
      if (s["status"] == "error") {
        ++ends;
        EXPECT_EQ(s["message"], "연결 실패: " + timed_out) << server;
      }
    EXPECT_GE(ends, 2u) << server;
  }
}

TEST(RelayClient, OnlyTheServicesRefusalStopsItNotTheWordInAnotherEnd) {
  TestService svc(testing::two_accounts());
  // The single refusal's message contains the word "unauthorized". The client must still retry and
  // come online, because only the refusal code decides whether it stops.
  svc.relay_register_errors(json::array({{{"code", "id_in_use"}, {"message", "unauthorized id"}}}));
  // A saved id of "555" makes the first registration carry an id the relay can refuse.
  Host host(svc.base_url(), "token-a", "555");
  host.relay.wait = [](std::uint64_t) { return short_wait(); };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  bool ended = false;
  for (const auto& s : host.host_states())
    ended |= s["status"] == "error" && s["message"] == "unauthorized id — 새 ID로 재시도";
  EXPECT_TRUE(ended);
}

TEST(RelayClient, BackOffDoublesToThirtyAndOnlyANewStartResetsIt) {
  TestService svc(testing::two_accounts());
  // A nonzero argument makes the relay turn the host away and zero lets it in; the wait below
  // switches between the two.
  svc.relay_refuse(600000);
  Host host(svc.base_url());
  std::mutex m;
  std::vector<std::uint64_t> waits;
  std::vector<std::size_t> online_before;  // online events seen before each wait
  // Runs on the runtime's threads while the test thread reads `waits`, so both sides take `m`.
  host.relay.wait = [&](std::uint64_t seconds) {
    std::size_t online = 0;
    // Counts the online states the host had announced before this wait, to place each wait
    // relative to the time online.
    for (const auto& s : host.host_states()) online += s["status"] == "online";
    std::size_t n;
    {
      std::lock_guard lock(m);
      waits.push_back(seconds);
      online_before.push_back(online);
      n = waits.size();
    }
    // After the third failed attempt the relay lets the host in; after the drop it refuses again.
    if (n == 3) svc.relay_refuse(0);
    if (n == 4) svc.relay_refuse(600000);
    return short_wait();
  };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  svc.relay_drop();
  auto count = [&] {
    std::lock_guard lock(m);
    return waits.size();
  };
  ASSERT_TRUE(eventually([&] { return count() >= 7; }));
  // The task is captured before stopping so the test can wait until that exact run has finished.
  auto old_task = host.state->relay_task.get();
  ASSERT_TRUE(old_task);
  stop_agent(*host.state);
  ASSERT_TRUE(eventually([&] { return old_task->finished(); }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(std::vector<std::uint64_t>(waits.begin(), waits.begin() + 7),
              (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(online_before[2], 0u);
    EXPECT_EQ(online_before[3], 1u);  // the wait of 8 came after the host had been online
    waits.clear();
  }
  // A fresh start begins the back-off again at 1 then 2, unlike a reconnection within one run.
  host.start();
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(waits[0], 1u);
    EXPECT_EQ(waits[1], 2u);
  }
  // The relay loop calls the wait above, which writes into this test's locals: it must have ended
  // before they go (they are declared after the host, so they go first).
  auto last_task = host.state->relay_task.get();
  ASSERT_TRUE(last_task);
  stop_agent(*host.state);
  ASSERT_TRUE(eventually([&] { return last_task->finished(); }));
}

TEST(RelayClient, UnauthorizedEndsTheRelayClient) {
  TestService svc(testing::two_accounts());
  {
    // Without a token the client ends before connecting at all, as the connection count of 0
    // shows.
    Host host(svc.base_url(), std::nullopt);
    host.start();
    ASSERT_TRUE(eventually([&] { return host_state(*host.state).status == "error"; }));
    EXPECT_EQ(host_state(*host.state).message, "unauthorized: 로그인 필요");
    EXPECT_EQ(svc.relay_state()["connections"], 0);
  }
  // With a token the relay refuses, the client ends after one connection. Three hundred
  // milliseconds with a 5 ms wait would allow many retries, yet the count stays at 1.
  Host host(svc.base_url(), "not-a-token");
  host.relay.wait = [](std::uint64_t) { return short_wait(); };
  host.start();
  ASSERT_TRUE(eventually([&] { return host_state(*host.state).status == "error"; }));
  EXPECT_EQ(host_state(*host.state).message, "unauthorized: invalid token");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.relay_state()["connections"], 1);
  // After the end no sender is left, so `signal_send` fails with the not-connected text.
  EXPECT_EQ(host.state->relay_tx.get(), nullptr);
  EXPECT_EQ(signal_send(*host.state, "1", json::object()).error(), "중개 서버에 연결되지 않음");

  // The relay's own "unauthorized" after registration ends it just the same; a capitalised
  // "Unauthorized" in any other end does not.
  Host second(svc.base_url());
  second.relay.wait = [](std::uint64_t) { return short_wait(); };
  second.start();
  ASSERT_TRUE(eventually([&] { return second.online(); }));
  // An error whose code is not "unauthorized" is only passed to the pages as a signal-error event,
  // whatever its message says.
  svc.relay_inject({{"id", second.id()}}, R"({"type":"error","code":"other","message":"Unauthorized"})");
  // The code alone ends the client; the count of 2 afterwards covers the earlier host's one
  // connection plus this host's one, so no reconnection followed.
  svc.relay_inject({{"id", second.id()}}, R"({"type":"error","code":"unauthorized","message":"revoked"})");
  ASSERT_TRUE(eventually([&] { return host_state(*second.state).status == "error"; }));
  EXPECT_EQ(host_state(*second.state).message, "unauthorized: revoked");
  bool emitted = false;
  for (const auto& e : second.app->events())
    emitted |= e.name == "signal-error" && e.text == R"({"code":"other","message":"Unauthorized"})";
  EXPECT_TRUE(emitted);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.relay_state()["connections"], 2);
}

// The id the relay assigns is saved and keys every session: only a string of digits is taken;
// anything else ends that connection as a protocol error and changes nothing.
TEST(RelayClient, ARegisteredIdThatIsNotDigitsIsAProtocolError) {
  // Each bad "registered" below is injected into a live session, and the test expects the
  // connection to end and come back unchanged.
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  host.relay.wait = [](std::uint64_t) { return short_wait(); };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  const std::string id = host.id();
  const std::string saved = testing::read_file(host.dir.path() / "config.json");
  for (const char* bad : {R"({"type":"registered","id":12345})", R"({"type":"registered","id":"../../../etc/x"})",
                          R"({"type":"registered","id":""})", R"({"type":"registered"})",
                          R"({"type":"registered","id":"12a"})", R"({"type":"registered","id":null})"}) {
    SCOPED_TRACE(bad);
    // Here `ends` is the number of states before the injection, so only a new "error" counts.
    const auto ends = host.host_states().size();
    svc.relay_inject({{"id", id}}, bad);
    ASSERT_TRUE(eventually([&] {
      const auto states = host.host_states();
      for (size_t i = ends; i < states.size(); ++i)
        if (states[i]["status"] == "error") return true;
      return false;
    }));
    bool said = false;
    for (const auto& s : host.host_states())
      said |= s["message"] == "중개 서버 프로토콜 오류: registered의 id가 숫자 문자열이 아닙니다";
    EXPECT_TRUE(said);
    // The reconnection registers with the saved id, so the same id comes back and the file is
    // byte-identical.
    ASSERT_TRUE(eventually([&] { return host.online(); }));
    EXPECT_EQ(host.id(), id);
    EXPECT_EQ(testing::read_file(host.dir.path() / "config.json"), saved);
  }
}

TEST(RelayClient, IdInUseForgetsTheIdAndRegistersWithoutOne) {
  TestService svc(testing::two_accounts());
  // A single id_in_use refusal for the first registration only.
  svc.relay_register_errors(json::array({{{"code", "id_in_use"}, {"message", "taken"}}}));
  Host host(svc.base_url(), "token-a", "555");
  host.relay.wait = [](std::uint64_t) { return short_wait(); };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  bool retried = false;
  for (const auto& s : host.host_states()) retried |= s["status"] == "error" && s["message"] == "taken — 새 ID로 재시도";
  EXPECT_TRUE(retried);
  auto relay = svc.relay_state();
  auto first = testing::texts_sent(relay, 1);
  auto second = testing::texts_sent(relay, 2);
  // The first register text of a connection, or a null JSON when none was sent.
  auto registration = [](const std::vector<std::string>& texts) {
    for (const auto& t : texts)
      if (t.find(R"("type":"register")") != std::string::npos) return json::parse(t);
    return json();
  };
  // The first connection asked for the saved id; the second asked for none and got a new one,
  // which was saved.
  EXPECT_EQ(registration(first)["id"], "555");
  EXPECT_TRUE(registration(second)["id"].is_null());
  EXPECT_NE(host.id(), "555");
  EXPECT_NE(testing::read_file(host.dir.path() / "config.json").find(host.id()), std::string::npos);
}

// The session's ping schedule starts after the relay read its upgrade request and before it wrote
// `auth`; a ping is written when it falls due, and those missed while busy are made up at once. So
// no ping can reach the relay before its due time counted from that request, whatever the load;
// lateness (the host's or the relay's) is held to half a period counted from `auth`.
TEST(RelayClient, PingsFirstAtOnceThenOnThePeriod) {
  // A short period keeps the test quick while four pings still span 1.5 s.
  constexpr auto period = 500ms;
  const double period_ms = std::chrono::duration<double, std::milli>(period).count();
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  host.relay.ping_period = period;
  host.start();
  std::vector<double> pings;
  double auth_at = -1;
  double upgrade_at = -1;
  json relay;
  // Relay records carry a receive time "t" in milliseconds; only connection 1's pings and auth are
  // collected.
  ASSERT_TRUE(eventually([&] {
    relay = svc.relay_state();
    pings.clear();
    for (const auto& r : relay["received"]) {
      if (r["conn"] != 1) continue;
      if (r["text"].get<std::string>() == R"({"type":"ping"})") pings.push_back(r["t"].get<double>());
      if (r["text"].get<std::string>().find(R"("type":"auth")") != std::string::npos) auth_at = r["t"].get<double>();
    }
    return pings.size() >= 4;
  })) << relay.dump().substr(0, 2000);
  stop_agent(*host.state);
  // The upgrade time is when the relay read connection 1's upgrade request.
  for (const auto& o : relay["opened"])
    if (o["conn"] == 1) upgrade_at = o["t"].get<double>();
  ASSERT_GE(upgrade_at, 0.0) << relay["opened"].dump();
  ASSERT_GE(auth_at, upgrade_at);
  for (std::size_t i = 0; i < pings.size(); ++i) {
    // Ping i is due i periods after the upgrade. For i = 2 and auth 10 ms after the upgrade, it
    // must arrive more than 1000 ms after the upgrade and less than 1260 ms after it (1250 ms
    // after auth).
    const double due = period_ms * static_cast<double>(i);  // the first at once, not a period later
    EXPECT_GT(pings[i] - upgrade_at, due) << i;
    EXPECT_LT(pings[i] - auth_at, due + period_ms / 2) << i;
  }
}

TEST(SignalSend, NeedsARelayAndWritesSortedCompactUtf8) {
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  // With no relay connection there is no sender, so the call fails at once.
  EXPECT_EQ(signal_send(*host.state, "1", json::object()).error(), "중개 서버에 연결되지 않음");
  {
    // A sender over a closed outbox reports "channel closed" rather than the not-connected text.
    RelayOutbox outbox;
    outbox.texts.close();
    host.state->relay_tx.set(std::make_shared<RelaySender>(outbox));
    EXPECT_EQ(signal_send(*host.state, "1", json::object()).error(), "channel closed");
    // Cleared again so `start` below begins without this sender.
    host.state->relay_tx.set(nullptr);
  }
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  RelayDevice viewer(svc.port(), "token-a");
  // Unsorted keys and non-ASCII text, nested. On the wire the keys come out sorted by byte at
  // every level ("A" < "kind" < "z" < "é", whose first byte is above 'z'), and the UTF-8 text is
  // written unescaped.
  const json data = json::parse(R"({"z":1,"é":{"b":[{"y":1,"x":"한"}],"a":null},"A":true,"kind":"update"})");
  ASSERT_TRUE(signal_send(*host.state, viewer.id, data));
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : testing::texts_sent(svc.relay_state(), 1))
      if (t.find(R"("type":"signal")") != std::string::npos) return true;
    return false;
  }));
  std::string wire;
  for (const auto& t : testing::texts_sent(svc.relay_state(), 1))
    if (t.find(R"("type":"signal")") != std::string::npos) wire = t;
  EXPECT_EQ(wire, R"({"data":{"A":true,"kind":"update","z":1,"é":{"a":null,"b":[{"x":"한","y":1}]}},"to":")" +
                      viewer.id + R"(","type":"signal"})");
  // The viewer receives the data equal to what was sent, whatever the key order on the wire.
  EXPECT_EQ(viewer.read_signal(host.id(), {"update"}), data);
}

// An answerer that answers at once with a fixed description, or fails with the offer's sdp text
// when that begins with "fail:"; it keeps what it was given.
struct StandInAnswerer {
  // One answer call as it was received: the optional "mon", the offer, the session's log callback
  // and the stop flag handed back.
  struct Call {
    std::optional<std::uint64_t> mon;
    SessionDescription offer;
    SessionLog log;
    StopFlag stop;
  };
  std::mutex m;
  std::vector<Call> calls;

  // The callable captures `this`, so the calls land in this object's list.
  AnswerFn fn() {
    return [this](std::optional<std::uint64_t> mon, const SessionDescription& offer,
                  const SessionLog& log) -> boost::asio::awaitable<Result<Answer>> {
      // Each call gets its own stop flag, kept in the list so tests can see whether the client
      // stopped it or can end the session themselves.
      auto stop = make_stop_flag();
      {
        std::lock_guard lock(m);
        calls.push_back({mon, offer, log, stop});
      }
      // `substr(5)` drops the five characters of the "fail:" prefix, leaving the exact reason.
      if (offer.sdp.rfind("fail:", 0) == 0) co_return fail(offer.sdp.substr(5));
      co_return Answer{SessionHandle{stop, nullptr}, SessionDescription{"answer", "v=0 answer to " + offer.sdp}};
    };
  }
  std::vector<Call> seen() {
    std::lock_guard lock(m);
    return calls;
  }
};

// "mon" defaults to null, which reaches the answerer as an empty optional.
json offer(const std::string& sid, const std::string& sdp, json mon = nullptr) {
  return {{"kind", "offer"}, {"sid", sid}, {"mon", mon}, {"sdp", {{"type", "offer"}, {"sdp", sdp}}}};
}

TEST(OfferSessions, OtherAccountsAndUnreadableDescriptionsAreRejectedWithoutSid) {
  json config = testing::two_accounts();
  // The relay is allowed to carry signals between accounts, so the rejection seen below is the
  // host's own check.
  config["relay"] = {{"cross_account", true}};
  TestService svc(config);
  Host host(svc.base_url());
  StandInAnswerer answerer;
  host.relay.answer = answerer.fn();
  std::atomic<int> updates{0};
  // Counts update signals the host acted on; it must reach exactly 1, from the viewer only.
  host.relay.remote_update = [&](Ports, std::string, RelaySender) { ++updates; };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));

  RelayDevice stranger(svc.port(), "token-b");
  stranger.signal(host.id(), offer("s1", "v=0"));
  // The other account's offer is refused with no sid in the reply.
  EXPECT_EQ(stranger.read_signal(host.id(), {"reject", "answer"}),
            json({{"kind", "reject"}, {"reason", "같은 계정의 기기만 접속할 수 있습니다"}}));
  std::string wire;
  for (const auto& t : testing::texts_sent(svc.relay_state(), 1))
    if (t.find("reject") != std::string::npos) wire = t;
  EXPECT_EQ(wire, R"({"data":{"kind":"reject","reason":"같은 계정의 기기만 접속할 수 있습니다"},"to":")" + stranger.id +
                      R"(","type":"signal"})");
  // An update from another account is ignored: nothing comes back, nothing starts.
  stranger.signal(host.id(), {{"kind", "update"}});

  RelayDevice viewer(svc.port(), "token-a2");
  // Missing sdp, sdp that is not an object, a type other than "offer", no sdp text, and non-string
  // sdp text.
  const json unreadable[] = {
      {{"kind", "offer"}, {"sid", "x"}},
      {{"kind", "offer"}, {"sid", "x"}, {"sdp", "v=0"}},
      {{"kind", "offer"}, {"sid", "x"}, {"sdp", {{"type", "bogus"}, {"sdp", "v=0"}}}},
      {{"kind", "offer"}, {"sid", "x"}, {"sdp", {{"type", "offer"}}}},
      {{"kind", "offer"}, {"sid", "x"}, {"sdp", {{"type", "offer"}, {"sdp", 5}}}},
  };
  for (const auto& o : unreadable) {
    viewer.signal(host.id(), o);
    json reply = viewer.read_signal(host.id(), {"reject", "answer"});
    EXPECT_EQ(reply["kind"], "reject") << o;
    EXPECT_EQ(reply["reason"].get<std::string>().rfind("잘못된 offer: ", 0), 0u) << reply;
    EXPECT_FALSE(reply.contains("sid")) << reply;
  }
  viewer.signal(host.id(), {{"kind", "update"}});
  ASSERT_TRUE(eventually([&] { return updates == 1; }));
  // None of the refused offers reached the answerer.
  EXPECT_TRUE(answerer.seen().empty());
}

TEST(OfferSessions, AnsweredKeptReplacedAndEndedByBye) {
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  StandInAnswerer answerer;
  host.relay.answer = answerer.fn();
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  RelayDevice viewer(svc.port(), "token-a2");

  viewer.signal(host.id(), offer("s1", "one", 2));
  EXPECT_EQ(viewer.read_signal(host.id(), {"answer", "reject"}),
            json({{"kind", "answer"}, {"sdp", {{"sdp", "v=0 answer to one"}, {"type", "answer"}}}, {"sid", "s1"}}));
  auto calls = answerer.seen();
  ASSERT_EQ(calls.size(), 1u);
  // The offer's "mon" of 2 reaches the answerer unchanged.
  EXPECT_EQ(calls[0].mon, 2u);
  // Sessions are keyed by the sender's id, a slash, then the sid.
  const std::string key = viewer.id + "/s1";
  auto has = [&](const std::string& k) {
    auto sessions = testing::run_awaitable(host.state->sessions.lock());
    return sessions->contains(k);
  };
  EXPECT_TRUE(has(key));

  // The session's status lines reach the viewer (and the log file) with its sid.
  (*calls[0].log)("연결 상태: connected");
  EXPECT_EQ(viewer.read_signal(host.id(), {"log"}),
            json({{"kind", "log"}, {"msg", "연결 상태: connected"}, {"sid", "s1"}}));
  const std::string log = testing::read_file(host.dir.path() / "tamsvelo.log");
  EXPECT_NE(log.find(viewer.id + " 에서 접속 요청"), std::string::npos);
  EXPECT_NE(log.find("연결 상태: connected"), std::string::npos);

  // A second offer under the same key stops the first before it is answered.
  viewer.signal(host.id(), offer("s1", "two"));
  EXPECT_EQ(viewer.read_signal(host.id(), {"answer", "reject"})["sdp"]["sdp"], "v=0 answer to two");
  calls = answerer.seen();
  ASSERT_EQ(calls.size(), 2u);
  // Same key "s1": the first session's stop flag is set before the second is answered.
  EXPECT_TRUE(calls[0].stop->load());
  // This offer had no "mon", so the answerer saw none.
  EXPECT_FALSE(calls[1].mon.has_value());

  // A failing answerer: the reason exactly, with the sid; nothing kept.
  viewer.signal(host.id(), offer("s2", "fail:the stack's own text"));
  EXPECT_EQ(viewer.read_signal(host.id(), {"answer", "reject"}),
            json({{"kind", "reject"}, {"reason", "the stack's own text"}, {"sid", "s2"}}));
  EXPECT_FALSE(has(viewer.id + "/s2"));

  // A session that ended by itself is swept by the next offer; bye ends one and removes it.
  calls[1].stop->store(true);
  viewer.signal(host.id(), {{"kind", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "three"}}}});
  EXPECT_EQ(viewer.read_signal(host.id(), {"answer", "reject"})["sid"], "");
  EXPECT_FALSE(has(key));
  EXPECT_TRUE(has(viewer.id + "/"));
  viewer.signal(host.id(), {{"kind", "bye"}});
  ASSERT_TRUE(eventually([&] { return !has(viewer.id + "/"); }));
  // The fourth call ("one", "two", "fail:…", "three") is the one the bye stopped.
  EXPECT_TRUE(answerer.seen()[3].stop->load());
  // bye for an unknown key changes nothing; the session goes on.
  viewer.signal(host.id(), {{"kind", "bye"}, {"sid", "nothing"}});
  viewer.signal(host.id(), offer("s4", "four"));
  EXPECT_EQ(viewer.read_signal(host.id(), {"answer", "reject"})["sid"], "s4");
}

TEST(OfferSessions, StatusLinesOfAnEndedConnectionAreDropped) {
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  StandInAnswerer answerer;
  host.relay.answer = answerer.fn();
  host.relay.wait = [](std::uint64_t) { return short_wait(); };
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  RelayDevice viewer(svc.port(), "token-a2");
  viewer.signal(host.id(), offer("s1", "one"));
  viewer.read_signal(host.id(), {"answer"});
  // Only the host's connection is dropped, so the viewer stays connected.
  svc.relay_drop({{"id", host.id()}});
  ASSERT_TRUE(eventually([&] {
    auto states = host.host_states();
    // Connecting, online, error, connecting, then online again means at least four states before
    // the reconnection completes.
    return states.size() >= 4 && host.online();
  }));
  // Clears the relay's record so only texts sent after the reconnection are checked.
  svc.relay_clear_received();
  (*answerer.seen()[0].log)("after the reconnection");
  // Had the log line been sent, it would precede the marker on the same connection. Reading the
  // marker first, plus the relay's record, shows it was dropped.
  ASSERT_TRUE(signal_send(*host.state, viewer.id, {{"kind", "marker"}}));
  EXPECT_EQ(viewer.read_signal(host.id(), {"marker", "log"})["kind"], "marker");
  const json relay = svc.relay_state();
  for (const auto& r : relay["received"])
    EXPECT_EQ(r["text"].get<std::string>().find("after the reconnection"), std::string::npos);
}

}  // namespace
}  // namespace tamsvelo
