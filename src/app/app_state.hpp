#pragma once
// The shared application state, built once by the setup hook and looked up by commands and tasks.
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/host_state.hpp"
#include "config/config.hpp"
#include "core/async_mutex.hpp"
#include "core/locked.hpp"
#include "core/runtime.hpp"
#include "stream/session_handle.hpp"

namespace tamsvelo {

class HttpClient;   // api/http_client.hpp
class RelaySender;  // the relay connection's outgoing queue

struct AppState {
  Locked<HostState> host;
  Locked<std::shared_ptr<RelaySender>> relay_tx;  // null: no relay connection
  AsyncLocked<std::unordered_map<std::string, SessionHandle>> sessions;
  Locked<std::optional<TaskHandle>> relay_task;
  std::shared_ptr<HttpClient> http;
  AsyncLocked<Config> config;
  // The shell's runtime, on which the relay client and the offer sessions run; set by start-up.
  Runtime* runtime = nullptr;

  AppState(std::shared_ptr<HttpClient> client, Config initial)
      : http(std::move(client)), config(std::move(initial)) {}
};

}  // namespace tamsvelo
