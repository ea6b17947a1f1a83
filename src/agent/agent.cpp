/*
 * Keeps the host's relay status and runs the relay client that changes it. Status lives in the
 * locked `host` slot of AppState: set_status changes it and publishes a `host-state` event, while
 * host_state only reads it. relay_loop repeats relay_session with a doubling back-off, marks each
 * end as an error and drops the shared relay sender. start_agent always calls stop_agent first,
 * then spawns relay_loop as an abortable task whose handle goes into `relay_task`, where
 * stop_agent later finds it.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/relay_session.hpp"
#include "app/app_state.hpp"

namespace tamsvelo {

HostState host_state(const AppState& state) {
  // The "off" default is applied to the copy only; the stored status stays empty.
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

void set_status(const EventSink& events, Locked<HostState>& host, std::string status, std::optional<std::string> id,
                std::string message) {
  // Returning h from the lambda yields a copy taken under the same lock as the change, so the
  // event shows exactly this update.
  HostState copy = host.with([&](HostState& h) {
    h.status = std::move(status);
    h.message = std::move(message);
    // A nullopt id keeps the previous one, so an error after registration still shows the last
    // known id.
    if (id) h.id = std::move(id);
    return h;
  });
  emit_host_state(events, copy);
}

boost::asio::awaitable<void> relay_loop(Ports ports, std::shared_ptr<AppState> state, RelayOptions options) {
  std::uint64_t retry_delay = first_retry_delay;
  for (;;) {
    set_status(*ports.events, state->host, "connecting", std::nullopt, "중개 서버 연결 중…");
    Failure end = co_await relay_session(ports, state, options);
    {
      // Aborted meanwhile: stop_agent has set the state, which must stay as it left it.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      // Any cancellation type other than none counts as an abort.
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    set_status(*ports.events, state->host, "error", std::nullopt, end.text);
    // Clearing the slot makes signal_send report no relay until the next session installs a
    // sender.
    auto sender = state->relay_tx.exchange(nullptr);
    sender.reset();  // dropped outside the lock
    if (end.kind == FailureKind::unauthorized) co_return;
    if (options.wait) {
      co_await options.wait(retry_delay);
    } else {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(retry_delay));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The delays run 1, 2, 4, 8, 16 and then 30, since 16 × 2 = 32 is capped at 30.
    retry_delay = std::min(retry_delay * 2, max_retry_delay);
  }
}

void stop_agent(AppState& state) {
  // Taking the handle out of the slot means a second stop finds nothing to abort.
  if (auto task = state.relay_task.exchange(std::nullopt)) task->abort();
  // Dropped here, after its lock is released.
  auto sender = state.relay_tx.exchange(nullptr);
  sender.reset();
  state.host.set(HostState{"off", std::nullopt, ""});
}

void start_agent(AppState& state, Ports ports, std::shared_ptr<AppState> shared, RelayOptions options) {
  stop_agent(state);
  // Returning after stop_agent leaves the host state at "off".
  if (!state.runtime) return;  // no runtime yet (start-up has not run): nothing can be started
  TaskHandle task = state.runtime->spawn_abortable(relay_loop(std::move(ports), std::move(shared), std::move(options)), "relay");
  // The handle that was there is dropped; its task, if any, is left running.
  state.relay_task.set(std::move(task));
}

}  // namespace tamsvelo
