#pragma once
// Host state reads and events, and the start and stop of the relay client.
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/host_state.hpp"
#include "core/ports.hpp"

namespace tamsvelo {

struct AppState;

// A copy of the host state; an empty status (never started or stopped) reads as "off".
HostState host_state(const AppState& state);

// The `host-state` payload, in field order: status, id (text or null), message.
nlohmann::ordered_json host_state_payload(const HostState& host);

// Sends `host-state` to every window.
void emit_host_state(const EventSink& events, const HostState& host);

// Stops the relay client: aborts the relay task (it stops at its next wait), drops the relay
// sender, and sets the host state to off with no id and no message. Emits nothing; callers that
// need the front end to know (sign-out) emit afterwards. Each slot is locked on its own.
void stop_agent(AppState& state);

// Starts the relay client anew with the stored token, after stopping a running one. The relay
// connection itself arrives with the relay client; until then this only performs the stop, so a
// sign-in already replaces (and clears) whatever relay task was running.
void start_agent(AppState& state, Ports ports, std::shared_ptr<AppState> shared);

}  // namespace tamsvelo
