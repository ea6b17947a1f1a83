#include "app/services.hpp"

#include "agent/agent.hpp"
#include "api/http_client.hpp"
#include "app/app_state.hpp"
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
  s.start_agent = [](std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Runtime&) {
    start_agent(*state, std::move(app), state);
  };
  return s;
}

}  // namespace tamsvelo
