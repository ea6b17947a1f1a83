#pragma once
// Host state reads and events, and the start and stop of the relay client.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/host_state.hpp"
#include "agent/relay_options.hpp"
#include "core/locked.hpp"
#include "core/ports.hpp"

namespace tamsvelo {

struct AppState;

// A copy of the host state; an empty status (never started or stopped) reads as "off".
HostState host_state(const AppState& state);

// The `host-state` payload, in field order: status, id (text or null), message.
nlohmann::ordered_json host_state_payload(const HostState& host);

// Sends `host-state` to every window.
void emit_host_state(const EventSink& events, const HostState& host);

// Replaces status and message (and the id when one is given), then publishes a copy as
// `host-state`; the event is sent after the lock is released.
void set_status(const EventSink& events, Locked<HostState>& host, std::string status, std::optional<std::string> id,
                std::string message);

// The relay task's waits in whole seconds: 1 at its start, then doubled after every wait, at most 30.
inline constexpr std::uint64_t first_retry_delay = 1;
inline constexpr std::uint64_t max_retry_delay = 30;

// The relay task: one relay connection after another, with the back-off above between them, until
// an end of the kind unauthorized (or until it is aborted).
boost::asio::awaitable<void> relay_loop(Ports ports, std::shared_ptr<AppState> state, RelayOptions options);

// Stops the relay client: aborts the relay task (it stops at its next wait), drops the relay
// sender, and sets the host state to off with no id and no message. Emits nothing; callers that
// need the front end to know (sign-out) emit afterwards. Each slot is locked on its own.
void stop_agent(AppState& state);

// Starts the relay client anew (after stopping a running one) as a task on the state's runtime,
// with the program's defaults unless `options` says otherwise. Emits nothing itself: the task's
// first step shows "connecting".
void start_agent(AppState& state, Ports ports, std::shared_ptr<AppState> shared, RelayOptions options = {});

}  // namespace tamsvelo
