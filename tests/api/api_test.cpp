// The service API commands and browser sign-in against the loopback test service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "agent/agent.hpp"
#include "api/account.hpp"
#include "api/http_client.hpp"
#include "api/sign_in.hpp"
#include "app/app_state.hpp"
#include "config/token_protection.hpp"
#include "core/tls.hpp"
#include "support/fake_app.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeApp;
using testing::TempDir;
using testing::TestService;
using namespace std::chrono_literals;

// Hands the awaitable to testing::run_awaitable and returns what it yields, so each test can call
// the coroutine API as if it were an ordinary function.
template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_awaitable(std::move(task));
}

const json accounts = {
    {"tok-a",
     {{"email", "a@example.com"},
      {"picture", "https://example.com/a.png"},
      {"devices", json::array({{{"id", "d1"}, {"name", "책상 PC"}, {"online", true}}})}}},
    {"tok-b", {{"email", "b@example.com"}, {"picture", ""}, {"devices", json::array()}}},
};

// Binds an ephemeral loopback port, reads its number and lets the acceptor close. The number then
// names a port where nothing listens, which gives the connection-refused cases.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// A fake app whose emit also notes what config.json held at that moment.
class SnoopingApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  // Reads config.json before forwarding the event, so a test can compare the file as it stood when
  // the event went out. If data_dir yields nothing, the previous snapshot is kept.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    if (auto dir = data_dir()) file_at_emit = testing::read_file(*dir / "config.json");
    FakeApp::emit(event, payload);
  }
  // Mutable because emit is const in the interface it overrides.
  mutable std::string file_at_emit;
};

// Each test gets its own temporary directory, test service and app. SetUp makes tok-b the login
// answer and builds a state already signed in as tok-a, which tests may replace through
// make_state.
class Api : public ::testing::Test {
 public:
  void SetUp() override {
    service.configure({{"accounts", accounts}, {"login_token", "tok-b"}});
    make_state(service.base_url(), "tok-a");
  }

  // Replaces `state` outright, so anything the previous state held (token, host state, relay task)
  // is gone. The HTTP client's total limit bounds each whole request, as
  // TimeLimitCoversTheWholeRequest checks.
  void make_state(std::string server, std::optional<std::string> token,
                  std::chrono::milliseconds limit = HttpClient::default_total_limit) {
    auto http = std::make_shared<HttpClient>(default_client_tls_context(), limit);
    state = std::make_shared<AppState>(http, Config{std::move(server), std::move(token), std::nullopt});
  }

  // Copies the in-memory config out under its async lock. This shows the token as the state holds
  // it, which can differ from what config.json on disk says.
  Config stored() {
    auto config = run([](std::shared_ptr<AppState> s) -> asio::awaitable<Config> {
      auto c = co_await s->config.lock();
      co_return *c;
    }(state));
    return config;
  }

  // Both wrappers go through `state`, so they use whatever server and token the latest make_state
  // set.
  Result<json> call_me() { return run(me(*state)); }
  Result<json> call_devices() { return run(devices(*state)); }
  std::string url(const std::string& path) const { return service.base_url() + path; }

  // A running stand-in for the relay task, to see that it gets stopped.
  TaskHandle fake_relay_task(Runtime& runtime) {
    // The task only waits on an hour-long timer, so it finishes early only when something aborts
    // it. Tests poll finished() to see whether logout or login stopped the relay task.
    return runtime.spawn_abortable(
        []() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
        }(),
        "relay");
  }

  // `dir` must be declared before `app`, because app's initializer uses dir.path() and members are
  // built in declaration order.
  TempDir dir;
  TestService service;
  // The app's data directory is <tmp>/data, and logout and login write config.json there.
  std::shared_ptr<SnoopingApp> app = std::make_shared<SnoopingApp>(dir.path() / "data");
  std::shared_ptr<AppState> state;
};

// ---- me and devices ----

TEST_F(Api, MeAndDevicesPassTheServiceJsonThrough) {
  auto account = call_me();
  ASSERT_TRUE(account) << account.error();
  // me passes on only email and picture; the account's devices array is not part of its answer.
  EXPECT_EQ(*account, json({{"email", "a@example.com"}, {"picture", "https://example.com/a.png"}}));
  auto list = call_devices();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, accounts["tok-a"]["devices"]);

  // Exactly two requests, each carrying the stored token as a bearer header, show that the
  // wrappers add nothing else.
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["target"], "/api/me");
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-a");
  EXPECT_EQ(seen[1]["target"], "/api/devices");
  EXPECT_EQ(seen[1]["authorization"], "Bearer tok-a");
}

// Each case replaces the route for GET /api/devices and checks either the parsed value or the
// exact failure text.
TEST_F(Api, AnswersTable) {
  struct Case {
    json route;
    std::optional<json> value;  // none: `text` is the failure
    std::string text;
  };
  const std::string devices_url = url("/api/devices");
  // Only 401 maps to the session-expired text. Other error statuses report the status with the
  // service's own reason, as "503 Busy Now" shows. An empty, 204, truncated or HTML body fails
  // decoding, and a 302 without Location counts as the answer.
  const Case cases[] = {
      {{{"body", R"({"z":1,"a":{"y":[2,{"d":1,"c":0}],"b":3}})"}}, json::parse(R"({"a":{"b":3,"y":[2,{"c":0,"d":1}]},"z":1})"), ""},
      {{{"body", "[1,2]"}}, json::array({1, 2}), ""},
      {{{"body", "42"}}, json(42), ""},
      {{{"body", " null "}}, json(nullptr), ""},
      {{{"status", 401}, {"body", "{}"}}, std::nullopt, "세션 만료 — 다시 로그인"},
      {{{"status", 403}, {"body", "{}"}}, std::nullopt,
       "HTTP status client error (403 Forbidden) for url (" + devices_url + ")"},
      {{{"status", 404}, {"body", "{}"}}, std::nullopt,
       "HTTP status client error (404 Not Found) for url (" + devices_url + ")"},
      {{{"status", 503}, {"reason", "Busy Now"}, {"body", "{}"}}, std::nullopt,
       "HTTP status server error (503 Busy Now) for url (" + devices_url + ")"},
      {{{"status", 500}, {"body", "oops"}}, std::nullopt,
       "HTTP status server error (500 Internal Server Error) for url (" + devices_url + ")"},
      {{{"status", 200}, {"body", ""}}, std::nullopt, "error decoding response body"},
      {{{"status", 204}}, std::nullopt, "error decoding response body"},
      {{{"status", 200}, {"body", "{\"a\":"}}, std::nullopt, "error decoding response body"},
      {{{"status", 200}, {"body", "<html>"}}, std::nullopt, "error decoding response body"},
      {{{"status", 302}, {"body", "{\"moved\":false}"}}, json({{"moved", false}}), ""},  // no Location
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dump());
    // configure replaces the whole service setup, so only this case's route is active.
    service.configure({{"accounts", accounts}, {"routes", {{"GET /api/devices", c.route}}}});
    auto r = call_devices();
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
      // Comparing dumps as well as values also pins down serialization, for example integer versus
      // floating formatting, which json equality alone would accept.
      EXPECT_EQ(r->dump(), c.value->dump());
    } else {
      // On an unexpected success, the value that came back is printed.
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

// A 401 reports the session as expired but leaves the refused token in the config.
TEST_F(Api, RefusedTokenStaysStored) {
  make_state(service.base_url(), "tok-gone");
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? call_me() : call_devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "세션 만료 — 다시 로그인");
  }
  EXPECT_EQ(stored().token, "tok-gone");
}

// Without a token both calls fail locally, and the service records no request.
TEST_F(Api, NoTokenNoRequest) {
  make_state(service.base_url(), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? call_me() : call_devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "로그인 필요");
  }
  EXPECT_TRUE(service.requests().empty());
}

// A refused port fails while sending, and the message names the full URL. A malformed or empty
// server, a non-HTTP scheme, and tokens with a newline or non-ASCII bytes all fail while the
// request is being built.
TEST_F(Api, FailuresBeforeAnAnswer) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string server;
    std::string token;
    std::string text;
  };
  const Case cases[] = {
      {dead, "tok-a", "서버 연결 실패: error sending request for url (" + dead + "/api/me)"},
      {"not a url", "tok-a", "서버 연결 실패: builder error"},
      {"", "tok-a", "서버 연결 실패: builder error"},
      {"ftp://127.0.0.1", "tok-a", "서버 연결 실패: builder error"},
      {service.base_url(), "tok\nX-Evil: 1", "서버 연결 실패: builder error"},
      {service.base_url(), "t\xC3\xBC", "서버 연결 실패: builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.token);
    make_state(c.server, c.token);
    auto r = call_me();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(service.requests().empty());  // nothing left the program for the bad ones
}

// The base URL and path are joined as they are, so "base/" plus "/api/me" requests "//api/me", and
// the test service answers 404.
TEST_F(Api, TrailingSlashGivesDoubleSlash) {
  make_state(service.base_url() + "/", "tok-a");
  auto r = call_me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP status client error (404 Not Found) for url (" + service.base_url() + "//api/me)");
  EXPECT_EQ(service.requests()[0]["target"], "//api/me");
}

// With a one-second total limit, a stalled head, a four-second delay and a body that stops half
// way all fail no sooner than one second and well before thirty.
TEST_F(Api, TimeLimitCoversTheWholeRequest) {
  make_state(service.base_url(), "tok-a", 1000ms);
  struct Case {
    json route;
    std::string text;
  };
  const Case cases[] = {
      {{{"stall", "head"}}, "서버 연결 실패: error sending request for url (" + url("/api/me") + ")"},
      {{{"delay_ms", 4000}}, "서버 연결 실패: error sending request for url (" + url("/api/me") + ")"},
      {{{"stall", "body"}, {"body", "{\"email\":"}}, "request or response body error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dump());
    service.configure({{"accounts", accounts}, {"routes", {{"GET /api/me", c.route}}}});
    const auto start = std::chrono::steady_clock::now();
    auto r = call_me();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 30s);
  }
}

TEST_F(Api, ErrorStatusBodyIsNotAwaited) {
  // The service sends a 401 head and never finishes its body: the answer does not wait for it.
  make_state(service.base_url(), "tok-a", 60s);
  service.configure({{"accounts", accounts}, {"routes", {{"GET /api/me", {{"status", 401}, {"stall", "body"}}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto r = call_me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "세션 만료 — 다시 로그인");
  // Thirty seconds is far below the 60 s limit, so success here means the 401 was answered from
  // the head alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// /api/devices redirects within the same origin, then /api/me redirects to another service, and
// /loop redirects to itself.
TEST_F(Api, RedirectsFollowedCredentialsKeptToTheirOrigin) {
  TestService other;
  other.configure({{"accounts", accounts}});
  service.configure({{"accounts", accounts},
                     {"routes",
                      {{"GET /api/devices", {{"status", 307}, {"headers", {{"Location", "/api/me"}}}}},
                       {"GET /api/me", {{"status", 302}, {"headers", {{"Location", other.base_url() + "/api/me"}}}}},
                       {"GET /loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}}}}});
  // Same origin: the token goes along (then on to the other origin, without it).
  auto r = call_devices();
  ASSERT_FALSE(r);
  // The other service gets no token, so it answers 401, which reports an expired session even
  // though the redirect started from a valid token.
  EXPECT_EQ(r.error(), "세션 만료 — 다시 로그인");
  auto here = service.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1]["authorization"], "Bearer tok-a");
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["target"], "/api/me");
  EXPECT_TRUE(there[0]["authorization"].is_null());

  // No wrapper reaches /loop, so the request is built with authorized_request directly.
  auto loop = run(authorized_request(*state->http, service.base_url(), "/loop", "tok-a"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "서버 연결 실패: error following redirect for url (" + url("/loop") + ")");
}

TEST_F(Api, HttpsPeerMustBeTrusted) {
  // The test service speaks plain HTTP: a TLS handshake with it fails like any untrusted peer.
  make_state("https://127.0.0.1:" + std::to_string(service.port()), "tok-a");
  auto r = call_me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "서버 연결 실패: error sending request for url (https://127.0.0.1:" +
                           std::to_string(service.port()) + "/api/me)");
}

// ---- logout ----

TEST_F(Api, LogoutStopsTellsSavesThenEmits) {
  // Gives the fake relay task somewhere to run, so logout's effect on it can be observed.
  Runtime runtime(2);
  TaskHandle relay = fake_relay_task(runtime);
  state->relay_task.set(relay);
  state->host.set(HostState{"online", "d1", "온라인"});

  // On success logout returns a JSON null.
  auto r = run(logout(*state, app->data_dir(), *app));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());

  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "host-state");
  EXPECT_TRUE(events[0].target.empty());
  // The single host-state event goes to no particular target and reports the host as off with a
  // null id.
  EXPECT_EQ(events[0].text, R"({"status":"off","id":null,"message":""})");
  // The event went out after config.json lost the token.
  EXPECT_EQ(app->file_at_emit, format_config(Config{service.base_url(), std::nullopt, std::nullopt}));
  // Checked both on disk and in memory, because the two can disagree, as
  // LogoutWhoseSaveFailsSendsNoEvent shows.
  EXPECT_EQ(load_config(app->data_dir()).token, std::nullopt);
  EXPECT_EQ(stored().token, std::nullopt);

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["target"], "/auth/logout");
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-a");

  // The handle is cleared at once, while the task itself may finish slightly later, hence the poll
  // of up to 30 s (3000 × 10 ms).
  EXPECT_FALSE(state->relay_task.get().has_value());
  for (int i = 0; i < 3000 && !relay.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(relay.finished());
}

// Logout succeeds whatever happens to the service call. With no token nothing is sent, a refused
// port or an unusable URL records nothing, and a 500 records one request. Each case still emits
// one event and saves the server without a token.
TEST_F(Api, LogoutWhateverTheServiceSays) {
  struct Case {
    std::optional<std::string> token;
    std::string server;
    json routes;
    size_t requests;
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  const Case cases[] = {
      {std::nullopt, service.base_url(), json::object(), 0},
      {"tok-a", dead, json::object(), 0},
      {"tok-a", service.base_url(), {{"POST /auth/logout", {{"status", 500}}}}, 1},
      {"tok-a", "not a url", json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    service.configure({{"accounts", accounts}, {"routes", c.routes}});
    // Cleared so each case counts only its own requests.
    service.clear_requests();
    auto events_before = app->events().size();
    make_state(c.server, c.token);
    auto r = run(logout(*state, app->data_dir(), *app));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(app->events().size(), events_before + 1);
    // The server string is saved as given, even "not a url".
    EXPECT_EQ(load_config(app->data_dir()), (Config{c.server, std::nullopt, std::nullopt}));
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

// "blocker" is a file, so a data directory beneath it cannot be created. save_config is run first
// to obtain the exact error logout should report.
TEST_F(Api, LogoutWhoseSaveFailsSendsNoEvent) {
  testing::write_file(dir.path() / "blocker", "x");
  auto blocked = std::make_shared<FakeApp>(dir.path() / "blocker" / "data");
  auto expected = save_config(Config{}, blocked->data_dir());
  ASSERT_FALSE(expected);

  state->host.set(HostState{"online", "d1", "온라인"});
  auto r = run(logout(*state, blocked->data_dir(), *blocked));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
  EXPECT_TRUE(blocked->events().empty());
  EXPECT_EQ(stored().token, std::nullopt);  // gone from memory all the same
  // The host state is turned off even though the save failed and no event was sent.
  auto host = host_state(*state);
  EXPECT_EQ(host.status, "off");
  EXPECT_EQ(host.id, std::nullopt);
}

// ---- login ----

// The browser stand-in: each open_url runs on a thread of its own, as a real browser would.
class Browser {
 public:
  // Joins before destruction, since destroying a joinable std::thread calls std::terminate.
  ~Browser() { join(); }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Opens `url` like a browser: follows the redirect to the callback and keeps the final page.
  void visit(std::string url, std::function<void(std::uint16_t callback_port)> before = nullptr) {
    // `before` runs first, with the port parsed from the start URL, so a test can hit the callback
    // listener before the real redirect arrives.
    threads_.emplace_back([this, url = std::move(url), before = std::move(before)] {
      if (before) before(callback_port(url));
      asio::io_context io;
      // The client follows the service's redirect to the callback, so final_url_ ends up as the
      // callback URL with its token.
      HttpClient client(nullptr, 60s);
      auto r = run(client.send(make_request("GET", url)));
      // The lock is needed because the page and URL are written here and read from the test
      // thread.
      std::lock_guard lock(mutex_);
      if (r) {
        final_url_ = r->url;
        page_ = r->body;
      } else {
        // A failure is kept as the page text so that a mismatch shows the error in the assertion.
        page_ = "failed: " + r.error();
      }
    });
  }
  std::string page() {
    std::lock_guard lock(mutex_);
    return page_;
  }
  std::string final_url() {
    std::lock_guard lock(mutex_);
    return final_url_;
  }

  static std::uint16_t callback_port(const std::string& start_url) {
    const std::string marker = "127.0.0.1%3A";
    auto at = start_url.find(marker);
    return static_cast<std::uint16_t>(std::stoi(start_url.substr(at + marker.size())));
  }
  // The sign-in's one-time value: the last piece of the encoded return URL.
  static std::string callback_nonce(const std::string& start_url) {
    // Takes everything after the encoded "/cb/" up to the end of the URL, or returns an empty
    // string when that marker is absent.
    const std::string marker = "%2Fcb%2F";
    auto at = start_url.find(marker);
    return at == std::string::npos ? std::string() : start_url.substr(at + marker.size());
  }

 private:
  // Joined by join() and by the destructor.
  std::vector<std::thread> threads_;
  // Guards page_ and final_url_, which the visit threads write.
  std::mutex mutex_;
  std::string page_, final_url_;
};

// Sends raw bytes to the callback and reads its whole answer.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // connect throws boost::system::system_error when nothing listens, which the tests use to show
  // that the listener has closed.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes));
  // Half-closing tells the listener the request is complete, so an empty or partial request is
  // judged at once rather than waiting.
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  // Reads until the peer closes; the error code absorbs the end-of-file that ends the read.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The opener plays the browser: the service redirects it to the callback with tok-b, and login
// checks that token against /api/me before storing it.
TEST_F(Api, LoginEndToEnd) {
  Runtime runtime(2);
  TaskHandle relay = fake_relay_task(runtime);
  state->relay_task.set(relay);
  Browser browser;
  app->set_opener([&](std::string url) {
    browser.visit(url);
    return Status{};
  });

  auto r = run(login(state, app->ports()));
  browser.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"email", "b@example.com"}, {"picture", ""}}));

  auto opened = app->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  const auto port = Browser::callback_port(opened[0]);
  const auto nonce = Browser::callback_nonce(opened[0]);
  // The nonce must have exactly 43 characters and forms the last segment of the encoded return
  // URL.
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(opened[0], service.base_url() + "/auth/google/start?return=http%3A%2F%2F127.0.0.1%3A" +
                           std::to_string(port) + "%2Fcb%2F" + nonce);
  EXPECT_EQ(browser.page(), login_success_page);
  EXPECT_EQ(browser.final_url(), "http://127.0.0.1:" + std::to_string(port) + "/cb/" + nonce + "?token=tok-b");

  // Stored sealed, read back as the token.
  const std::string file = testing::read_file(dir.path() / "data" / "config.json");
  // The token must not appear in plain text in the file. It is stored behind the protected prefix
  // and load_config reads it back.
  EXPECT_EQ(file.find("tok-b"), std::string::npos);
  EXPECT_NE(file.find(protected_token_prefix), std::string::npos);
  EXPECT_EQ(load_config(app->data_dir()).token, "tok-b");
  EXPECT_EQ(stored().token, "tok-b");
  // A successful sign-in turns autostart on.
  EXPECT_TRUE(*app->autostart_enabled());
  // The old relay client was replaced.
  for (int i = 0; i < 3000 && !relay.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(relay.finished());

  auto seen = service.requests();
  // The service sees the start redirect and then the /api/me check made with the new token.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["target"], "/api/me");
  EXPECT_EQ(seen[1]["authorization"], "Bearer tok-b");

  auto account = call_me();
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ((*account)["email"], "b@example.com");
  // The listener is gone.
  EXPECT_THROW(raw_exchange(port, "GET /cb?token=x HTTP/1.1\r\n\r\n"), boost::system::system_error);
}

// Seven bad requests reach the callback before the real redirect: a wrong path, a wrong case, a
// missing token, an unrelated query, a one-word line, nothing, and markup. Each gets the same
// bad-request answer while login keeps waiting.
TEST_F(Api, LoginIgnoresJunkAndWaitsOn) {
  Browser browser;
  std::vector<std::string> junk_answers;
  app->set_opener([&](std::string url) {
    browser.visit(url, [&](std::uint16_t port) {
      for (std::string junk : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /CB?token=x HTTP/1.1\r\n\r\n",
                               "GET /cb HTTP/1.1\r\n\r\n", "GET /cb?a=1&b=2 HTTP/1.1\r\n\r\n",
                               "ONEWORD\r\n\r\n", "", "<script>alert(1)</script> /x"})
        junk_answers.push_back(raw_exchange(port, junk));
    });
    return Status{};
  });
  auto r = run(login(state, app->ports()));
  browser.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(junk_answers.size(), 7u);
  // Every answer is byte for byte the same fixed page, so nothing from the request is echoed back.
  for (const auto& a : junk_answers) EXPECT_EQ(a, callback_answer(bad_request_page));
  EXPECT_EQ(browser.page(), login_success_page);
  EXPECT_EQ(stored().token, "tok-b");
}

// Another page in the browser that finds the port cannot sign the user in to its own account.
TEST_F(Api, LoginRefusesCallbacksWithoutItsOwnNonce) {
  // The state starts without a token, so any request carrying tok-a can only come from a forged
  // callback.
  Browser browser;
  std::vector<std::string> forged_answers;
  std::string first_nonce;
  app->set_opener([&](std::string url) {
    browser.visit(url, [&, url](std::uint16_t port) {
      const std::string nonce = Browser::callback_nonce(url);
      std::string wrong = nonce;
      // Changing the first character gives a nonce of the same length that does not match.
      wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
      // The forged callbacks cover a missing nonce, a wrong one, a 20-character prefix and an
      // empty one.
      for (std::string forged : {std::string("GET /cb?token=tok-a HTTP/1.1\r\n\r\n"),
                                 "GET /cb/" + wrong + "?token=tok-a HTTP/1.1\r\n\r\n",
                                 "GET /cb/" + nonce.substr(0, 20) + "?token=tok-a HTTP/1.1\r\n\r\n",
                                 std::string("GET /cb/?token=tok-a HTTP/1.1\r\n\r\n")})
        forged_answers.push_back(raw_exchange(port, forged));
    });
    return Status{};
  });
  make_state(service.base_url(), std::nullopt);
  auto r = run(login(state, app->ports()));
  browser.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(forged_answers.size(), 4u);
  for (const auto& a : forged_answers) EXPECT_EQ(a, callback_answer(bad_request_page));
  EXPECT_EQ(*r, json({{"email", "b@example.com"}, {"picture", ""}}));
  EXPECT_EQ(browser.page(), login_success_page);
  EXPECT_EQ(stored().token, "tok-b");
  // Only the real callback's token was ever checked with the service.
  for (const auto& seen : service.requests()) EXPECT_NE(seen["authorization"], "Bearer tok-a");

  // A second sign-in gets a value of its own; the first one's is dead with its listener.
  first_nonce = Browser::callback_nonce(app->opened_urls().at(0));
  // A plain visit this time, just to obtain a second nonce.
  app->set_opener([&](std::string url) {
    browser.visit(url);
    return Status{};
  });
  auto again = run(login(state, app->ports()));
  browser.join();
  ASSERT_TRUE(again) << again.error();
  // Each login draws a fresh nonce.
  EXPECT_NE(Browser::callback_nonce(app->opened_urls().at(1)), first_nonce);
}

// The stand-in service sends the browser back to the return URL as given, path and query kept.
TEST_F(Api, ServiceRedirectsToTheReturnUrlWithTheToken) {
  // A return URL that already has a query gets the token appended with '&'; otherwise it is added
  // with '?'.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9/cb/Nn-_1", "http://127.0.0.1:9/cb/Nn-_1?token=tok-b"},
      {"http://127.0.0.1:9/cb/Nn?x=1", "http://127.0.0.1:9/cb/Nn?x=1&token=tok-b"},
  };
  for (const auto& [back, location] : cases) {
    // A raw request with a Host header, so the Location header can be checked exactly as sent.
    const std::string answer = raw_exchange(
        service.port(), "GET /auth/google/start?return=" + percent_encode(back) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << answer;
  }
}

// The opener only notes the port and never visits, so login runs into its 1.5 s limit. The error
// text stays the same whatever limit LoginOptions sets.
TEST_F(Api, LoginTimesOut) {
  Browser browser;
  std::uint16_t port = 0;
  app->set_opener([&](std::string url) {
    port = Browser::callback_port(url);
    return Status{};
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(login(state, app->ports(), LoginOptions{1500ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "로그인 시간 초과 (5분)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // A timeout changes nothing: tok-a stays, autostart stays off, no config.json is written and the
  // listener is closed.
  EXPECT_EQ(stored().token, "tok-a");
  EXPECT_FALSE(*app->autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "config.json"));
  EXPECT_THROW(raw_exchange(port, "GET /cb?token=x HTTP/1.1\r\n\r\n"), boost::system::system_error);
}

// Connections that send nothing (a page probing loopback ports, a flood of them) never hold up the
// real redirect: each is read on its own with a short limit, and the oldest make way for new ones.
TEST_F(Api, SilentConnectionsDoNotHoldUpTheRealRedirect) {
  // The counts 1, 5 and 200 cover a single silent connection, a few, and a flood large enough that
  // the oldest must give way.
  for (const int silent_count : {1, 5, 200}) {
    SCOPED_TRACE(silent_count);
    asio::io_context io;
    // The sockets only hold connections open; `io` is never run.
    std::vector<asio::ip::tcp::socket> silent;
    Browser browser;
    std::chrono::steady_clock::time_point visited;
    app->set_opener([&](std::string url) {
      browser.visit(url, [&](std::uint16_t port) {
        for (int i = 0; i < silent_count; ++i) {
          silent.emplace_back(io);
          silent.back().connect({asio::ip::address_v4::loopback(), port});
        }
        visited = std::chrono::steady_clock::now();
      });
      return Status{};
    });
    make_state(service.base_url(), std::nullopt);
    auto r = run(login(state, app->ports(), LoginOptions{60s}));
    const auto signed_in = std::chrono::steady_clock::now();
    browser.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(browser.page(), login_success_page);
    EXPECT_EQ(stored().token, "tok-b");
    // Well before a silent connection's own limit (3 s) could have let the redirect through.
    EXPECT_LT(signed_in - visited, 2s);
    // Every silent connection is closed with the sign-in.
    for (auto& socket : silent) {
      char byte;
      boost::system::error_code ec;
      // Once the program has closed its end, this read fails at once; a connection still open
      // would block here instead.
      socket.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec);
    }
  }
}

// The opener connects one silent socket and never sends the redirect, so login times out while
// that connection is still open.
TEST_F(Api, LoginTimesOutWhileAConnectionHoldsTheListener) {
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  app->set_opener([&](std::string url) {
    silent.connect({asio::ip::address_v4::loopback(), Browser::callback_port(url)});
    return Status{};
  });
  auto r = run(login(state, app->ports(), LoginOptions{1500ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "로그인 시간 초과 (5분)");
  // The silent connection was closed by the program.
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

// The four failures are a token the service rejects, an empty token, a 500 from /api/me and a
// browser that cannot be opened. Each must leave tok-a, autostart off, no config file and the
// relay task still running.
TEST_F(Api, LoginFailuresLeaveEverythingAsItWas) {
  struct Case {
    json service_config;
    Status open;
    std::string text;
  };
  const Case cases[] = {
      {{{"accounts", accounts}, {"login_token", "tok-unknown"}}, {}, "세션 만료 — 다시 로그인"},
      {{{"accounts", accounts}, {"login_token", ""}}, {}, "세션 만료 — 다시 로그인"},
      {{{"accounts", accounts}, {"login_token", "tok-b"}, {"routes", {{"GET /api/me", {{"status", 500}}}}}},
       {},
       "HTTP status server error (500 Internal Server Error) for url (" + url("/api/me") + ")"},
      {{{"accounts", accounts}, {"login_token", "tok-b"}}, fail("xdg-open 없음"), "브라우저 열기 실패: xdg-open 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    service.configure(c.service_config);
    make_state(service.base_url(), "tok-a");
    Runtime runtime(2);
    TaskHandle relay = fake_relay_task(runtime);
    state->relay_task.set(relay);
    Browser browser;
    app->set_opener([&](std::string url) {
      // The visit happens only when the opener reports success, which is the case where the
      // returned Status is truthy.
      if (c.open) browser.visit(url);
      return c.open;
    });
    auto r = run(login(state, app->ports(), LoginOptions{60s}));
    browser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(stored().token, "tok-a");
    EXPECT_FALSE(*app->autostart_enabled());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "config.json"));
    EXPECT_FALSE(relay.finished());
    // Login left the task running, so the test aborts it before the next case.
    relay.abort();
  }
}

// A file: server URL is refused before anything is opened, and the error carries the browser-open
// prefix.
TEST_F(Api, LoginOpensOnlyWebAddresses) {
  make_state("file:///etc", "tok-a");
  auto r = run(login(state, app->ports(), LoginOptions{60s}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("브라우저 열기 실패: ", 0), 0u) << r.error();
  EXPECT_TRUE(app->opened_urls().empty());
}

// When the save fails, login reports the save error. The new token stays in memory, while
// autostart and the relay task are left as they were.
TEST_F(Api, LoginWhoseSaveFailsKeepsTokenInMemoryOnly) {
  testing::write_file(dir.path() / "blocker", "x");
  auto blocked = std::make_shared<FakeApp>(dir.path() / "blocker" / "data");
  auto expected = save_config(Config{}, blocked->data_dir());
  ASSERT_FALSE(expected);
  Runtime runtime(2);
  TaskHandle relay = fake_relay_task(runtime);
  state->relay_task.set(relay);
  Browser browser;
  blocked->set_opener([&](std::string url) {
    browser.visit(url);
    return Status{};
  });
  auto r = run(login(state, blocked->ports()));
  browser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
  EXPECT_EQ(stored().token, "tok-b");
  EXPECT_FALSE(*blocked->autostart_enabled());
  EXPECT_FALSE(relay.finished());
  relay.abort();
}

}  // namespace
}  // namespace tamsvelo
