// The front end's `me`, `devices`, `login` and `logout` reach the service API through the
// program's command dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "api/http_client.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/runtime.hpp"
#include "core/tls.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tamsvelo {
namespace {
namespace asio = boost::asio;
using nlohmann::json;

// Shell stub: exit requests are never delivered, no window has a native handle, and state() hands
// the dispatcher whatever AppState the test stores in managed.
class NoShell : public ShellControl {
 public:
  bool request_exit(int) override { return false; }
  void cleanup_for_exit() override {}
  std::optional<std::uint64_t> native_window(std::string_view) const override { return std::nullopt; }
  std::shared_ptr<AppState> state() const override { return managed; }
  std::shared_ptr<AppState> managed;
};

// Runs one sign-in cycle against a local test service whose only account sits behind tok-a, which
// is also the token its login flow hands out. Each step depends on the one before, so the order of
// calls matters.
TEST(ApiCommandsDispatch, ThroughTheProgramsDispatcher) {
  testing::TempDir dir;
  testing::TestService service(
      {{"accounts", {{"tok-a", {{"email", "a@example.com"}, {"picture", "p"}, {"devices", {{{"id", "d1"}}}}}}}},
       {"login_token", "tok-a"}});
  auto app = std::make_shared<testing::FakeApp>(dir.path());
  auto state = std::make_shared<AppState>(make_shared_http_client(),
                                          Config{service.base_url(), std::nullopt, std::nullopt});
  std::vector<std::thread> browsers;
  // The opener stands in for the user's browser. Each URL gets a plain GET on a thread with its
  // own io_context, so the fetch never blocks the dispatcher's runtime. The threads are collected
  // and joined only at the end of the test.
  app->set_opener([&](std::string url) {
    browsers.emplace_back([url] {
      asio::io_context io;
      HttpClient client(nullptr, std::chrono::seconds(60));
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await client.send(make_request("GET", url)); },
                     asio::detached);
      io.run();
    });
    return Status{};
  });
  Runtime runtime(2);
  NoShell shell;
  shell.managed = state;

  // Each call blocks on a promise that the dispatcher's completion callback fulfils. Up to 120
  // seconds are allowed because login waits for the browser round trip.
  auto call = [&](const std::string& name) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    CommandRequest req{name, json::object(), "main", [promise](CommandAnswer a) { promise->set_value(std::move(a)); }};
    CommandEnv env{app->ports(), &shell, &runtime, nullptr};
    EXPECT_TRUE(command_dispatcher(env, req));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << name;
    return future.get();
  };

  // me fails with the same error text before login and again after logout, so logout must drop the
  // stored token, not just answer null.
  auto r = call("me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "로그인 필요");
  r = call("login");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["email"], "a@example.com");
  r = call("devices");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"([{"id":"d1"}])"));
  r = call("logout");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  r = call("me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "로그인 필요");
  for (auto& t : browsers) t.join();
}

}  // namespace
}  // namespace tamsvelo
