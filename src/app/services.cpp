#include "app/services.hpp"

#include "agent/agent.hpp"
#include "api/commands.hpp"
#include "api/http_client.hpp"
#include "agent/app_state.hpp"
#include "core/tls.hpp"

namespace tamsvelo {

// Each module plugs its entry points in here as it joins the program.
Services program_services() {
  Services s;
  s.make_http_client = [](std::chrono::seconds total) -> std::shared_ptr<HttpClient> {
    try {
      return std::make_shared<HttpClient>(default_client_tls_context(),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(total));
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  s.start_agent = [](std::shared_ptr<AppState> state, Ports ports, Runtime&) {
    start_agent(*state, std::move(ports), state);
  };
  // The service API and sign-in. Each body keeps its own references for as long as it runs.
  s.me = [](std::shared_ptr<AppState> state, Ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await me(*state);
  };
  s.devices = [](std::shared_ptr<AppState> state, Ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await devices(*state);
  };
  s.logout = [](std::shared_ptr<AppState> state, Ports ports) -> boost::asio::awaitable<Result<nlohmann::json>> {
    co_return co_await logout(*state, ports.data_dir, *ports.events);
  };
  s.login = [](std::shared_ptr<AppState> state, Ports ports) {
    return login(std::move(state), std::move(ports));
  };
  return s;
}

}  // namespace tamsvelo
