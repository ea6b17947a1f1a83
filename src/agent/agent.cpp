#include "agent/agent.hpp"

#include "agent/app_state.hpp"

namespace tamsvelo {

HostState host_state(const AppState& state) {
  HostState copy = state.host.get();
  if (copy.status.empty()) copy.status = "off";
  return copy;
}

nlohmann::ordered_json host_state_payload(const HostState& host) {
  return {{"status", host.status},
          {"id", host.id ? nlohmann::ordered_json(*host.id) : nlohmann::ordered_json(nullptr)},
          {"message", host.message}};
}

void emit_host_state(const EventSink& events, const HostState& host) {
  events.emit("host-state", host_state_payload(host));
}

void stop_agent(AppState& state) {
  if (auto task = state.relay_task.exchange(std::nullopt)) task->abort();
  // Dropped here, after its lock is released.
  auto sender = state.relay_tx.exchange(nullptr);
  sender.reset();
  state.host.set(HostState{"off", std::nullopt, ""});
}

void start_agent(AppState& state, Ports ports, std::shared_ptr<AppState> shared) {
  stop_agent(state);
  (void)ports;
  (void)shared;
}

}  // namespace tamsvelo
