// Whatever the relay sends, the connection goes on: unreadable or absurd messages change nothing,
// other kinds reach the pages as events, and the token shows up nowhere but on the wire.
#include "agent/relay_protocol.hpp"
#include "relay_fixture.hpp"

namespace tamsvelo {
namespace {
using nlohmann::json;
using testing::eventually;
using testing::Host;
using testing::RelayDevice;
using testing::TestService;

TEST(RelayMessages, MalformedMessagesLeaveTheSessionRunning) {
  TestService svc(testing::two_accounts());
  Host host(svc.base_url());
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  const std::string id = host.id();

  std::string nested(100000, '[');
  nested += std::string(100000, ']');
  std::string deep_signal = R"({"type":"signal","from":"9","email":"a@example.com","data":{"kind":"x","v":)" +
                            std::string(100000, '[') + std::string(100000, ']') + "}}";
  // 10 MB, made by the relay (the admin request itself stays small).
  std::string big = R"({"type":"note","pad":"@PAD@"})";
  const std::string cases[] = {
      "not json",
      "",
      "[1,2,3]",
      "42",
      "null",
      R"("authed")",
      R"({"no":"type"})",
      R"({"type":5})",
      R"({"type":"unknown-kind"})",
      R"({"type":"authed","email":"evil@example.com"})",  // after registration: ignored
      R"({"type":"error"})",
      R"({"type":"error","code":7,"message":[]})",
      R"({"type":"error","code":"id_in_use","message":"late"})",  // after registration: an event
      R"({"type":"signal"})",
      R"({"type":"signal","data":"text"})",
      R"({"type":"signal","from":5,"email":null,"data":{"kind":"offer"}})",
      R"({"type":"signal","from":"9","email":"a@example.com","data":{"kind":"offer","sdp":{"type":"offer","sdp":[]}}})",
      R"({"type":"signal","from":"9","email":"a@example.com","data":{"kind":"bye","sid":{}}})",
      R"({"type":"signal","from":"9","email":"a@example.com","data":{"kind":7}})",
      nested,
      deep_signal,
      big,
  };
  for (const auto& text : cases) svc.relay_inject({{"id", id}, {"pad", 10 * 1024 * 1024}}, text);

  // Still the same connection: a later signal arrives as an event, in order after all of them.
  RelayDevice viewer(svc.port(), "token-a2");
  viewer.signal(id, {{"kind", "answer"}, {"sid", "z"}});
  // Generous: the malformed messages above include 10 MB and deeply nested ones, slow in a sanitizer build.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : host.app->events())
          if (e.name == "signal" && e.payload.contains("from") && e.payload["from"] == viewer.id) return true;
        return false;
      },
      std::chrono::seconds(120)))
      << json(host.host_states()).dump();
  EXPECT_TRUE(host.online());
  EXPECT_EQ(host.id(), id);
  EXPECT_EQ(svc.relay_state()["connections"], 2);  // the host's one and the viewer's

  std::vector<std::string> errors;
  std::size_t signals = 0;
  for (const auto& e : host.app->events()) {
    if (e.name == "signal-error") errors.push_back(e.text);
    if (e.name == "signal") ++signals;
  }
  EXPECT_EQ(errors, (std::vector<std::string>{R"({"code":"","message":""})", R"({"code":"","message":""})",
                                               R"({"code":"id_in_use","message":"late"})",
                                               // the relay's answers to the host's rejects of the
                                               // two offers (from "" and from "9", not devices)
                                               R"({"code":"not_found","message":"no such device: "})",
                                               R"({"code":"not_found","message":"no such device: 9"})"}));
  // The signals without an offer, bye or update kind, and the viewer's answer.
  EXPECT_EQ(signals, 4u);

  // A text frame that is not UTF-8 breaks the WebSocket protocol itself: the client fails that
  // connection, and the relay client connects again.
  svc.relay_inject({{"id", id}, {"hex", "7b2274797065223a227369676e616c222c2264617461223a7b226b696e64223a22fffe227d7d"}}, "");
  ASSERT_TRUE(eventually([&] { return host.host_states().size() >= 5 && host.online(); }));
  EXPECT_EQ(host.host_states()[2]["message"].get<std::string>().rfind("연결 끊김: ", 0), 0u);
}

TEST(RelayMessages, TheTokenNeverReachesTheLogOrAnEvent) {
  const std::string token = "token-a-very-secret";
  json accounts = testing::two_accounts();
  accounts["accounts"][token] = {{"email", "a@example.com"}};
  TestService svc(accounts);
  Host host(svc.base_url(), token);
  host.start();
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  RelayDevice viewer(svc.port(), "token-a2");
  viewer.signal(host.id(), {{"kind", "offer"}, {"sid", "s"}, {"sdp", "bad"}});
  viewer.read_signal(host.id(), {"reject"});
  svc.relay_inject({{"id", host.id()}}, R"({"type":"error","code":"x","message":"y"})");
  svc.relay_drop({{"id", host.id()}});
  ASSERT_TRUE(eventually([&] { return host.host_states().size() >= 4; }));
  stop_agent(*host.state);
  for (const auto& e : host.app->events()) EXPECT_EQ(e.text.find(token), std::string::npos) << e.name;
  EXPECT_EQ(testing::read_file(host.dir.path() / "tamsvelo.log").find(token), std::string::npos);
}

TEST(RelayMessages, SessionKeysAndMonitorIndexes) {
  EXPECT_EQ(session_key("7", json{{"sid", "ab"}}), "7/ab");
  EXPECT_EQ(session_key("7", json{{"sid", 5}}), "7/");
  EXPECT_EQ(session_key("7", json(nullptr)), "7/");
  EXPECT_EQ(sid_of_key("7/a/b"), "a/b");
  EXPECT_EQ(sid_of_key("7"), "");
  EXPECT_EQ(read_monitor_index(json{{"mon", 3}}), 3u);
  for (const json& mon : {json(-1), json(1.5), json("2"), json(nullptr), json::array()})
    EXPECT_FALSE(read_monitor_index(json{{"mon", mon}})) << mon;
}

}  // namespace
}  // namespace tamsvelo
