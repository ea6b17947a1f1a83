/*
 * Routes page commands by name and runs their bodies. command_dispatcher checks the arguments,
 * then answers inline (quit, signal_send, kbd_capture) or spawns a coroutine on the runtime whose
 * answer reaches the page through run_and_reply. Spawned bodies carry their own copies of the
 * state pointer and ports, so they outlive the dispatch call.
 */
#include "app/commands.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "agent/agent.hpp"
#include "agent/device_name.hpp"
#include "agent/offer_session.hpp"
#include "api/account.hpp"
#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "kbd/capture_list.hpp"
#include "update/self_update.hpp"
#include "update/updater.hpp"

namespace tamsvelo {
namespace {

using nlohmann::json;
using boost::asio::awaitable;

constexpr std::string_view no_state_text = "프로그램이 아직 시작 중입니다";

// A task command's body: the state and ports it runs with are copied into its frame.
using TaskBody = awaitable<CommandAnswer> (*)(std::shared_ptr<AppState>, Ports);

// Each task takes the state by shared pointer, which keeps it alive across every suspension of the
// awaited call.
awaitable<CommandAnswer> me_task(std::shared_ptr<AppState> state, Ports) { co_return co_await me(*state); }

awaitable<CommandAnswer> devices_task(std::shared_ptr<AppState> state, Ports) {
  co_return co_await devices(*state);
}

awaitable<CommandAnswer> logout_task(std::shared_ptr<AppState> state, Ports ports) {
  co_return co_await logout(*state, ports.data_dir, *ports.events);
}

awaitable<CommandAnswer> login_task(std::shared_ptr<AppState> state, Ports ports) {
  co_return co_await login(std::move(state), std::move(ports));
}

awaitable<CommandAnswer> update_self_task(std::shared_ptr<AppState> state, Ports ports) {
  // Before the ports are moved into the call (its arguments have no order).
  UpdaterConfig config = program_updater_config(state->http, ports.ending);
  co_return co_await update_self(std::move(config), std::move(ports));
}

awaitable<CommandAnswer> status_task(std::shared_ptr<AppState> state, Ports) {
  co_return co_await status_command(std::move(state));
}

awaitable<void> run_autostart(std::shared_ptr<Autostart> autostart, std::optional<bool> enable,
                              std::function<void(CommandAnswer)> reply) {
  auto r = autostart_command(*autostart, enable);
  reply(r ? CommandAnswer(json(*r)) : CommandAnswer(r.failure()));
  co_return;
}

}  // namespace

awaitable<void> run_and_reply(CommandBody body, std::function<void(CommandAnswer)> reply) {
  CommandAnswer answer = json(nullptr);
  try {
    answer = co_await body();
  } catch (const std::exception& e) {
    answer = fail(e.what());
  }
  reply(std::move(answer));
}

std::string unknown_command_text(std::string_view name) {
  return "알 수 없는 명령입니다: " + std::string(name);
}

std::string argument_error_text(std::string_view command, std::string_view argument,
                                std::string_view expected) {
  return "명령 " + std::string(command) + "의 인수 " + std::string(argument) +
         "이(가) 올바르지 않습니다 (" + std::string(expected) + " 필요)";
}

awaitable<json> status_command(std::shared_ptr<AppState> state) {
  auto config = co_await state->config.lock();
  // Lock order: config, then host.
  HostState host = host_state(*state);
  json reply = json::object();
  reply["server"] = config->server;
  // Reports only whether a token is stored, not whether the server still accepts it.
  reply["logged_in"] = config->token.has_value();
  reply["device_id"] = config->device_id ? json(*config->device_id) : json(nullptr);
  reply["device_name"] = local_device_name();
  reply["host"] = json{{"id", host.id ? json(*host.id) : json(nullptr)},
                       {"message", host.message},
                       {"status", host.status}};
  co_return reply;
}

Result<bool> autostart_command(Autostart& autostart, std::optional<bool> enable) {
  if (enable) {
    // A failed change returns its failure without querying, so {"enable": true} yields either the
    // new setting or the reason it could not be set.
    if (auto s = autostart.set_autostart(*enable); !s) return s.failure();
  }
  return autostart.autostart_enabled();
}

bool command_dispatcher(const CommandEnv& env, CommandRequest& request) {
  const std::string& name = request.name;
  // A null argument value counts as an empty object; any other non-object is then refused by each
  // command with an "args" error.
  const json& args = request.args.is_null() ? json::object() : request.args;
  auto reject = [&](std::string_view argument, std::string_view expected) {
    request.reply(fail(argument_error_text(name, argument, expected)));
    return true;
  };
  static const json empty = json::object();
  const json& a = args.is_object() ? args : empty;
  // Returns null for an absent key, so optional and required arguments share one lookup.
  auto arg = [&](const char* key) -> const json* {
    auto it = a.find(key);
    return it == a.end() ? nullptr : &*it;
  };

  auto state = env.shell->state();
  auto no_state = [&] {
    request.reply(fail(std::string(no_state_text)));
    return true;
  };
  // Arguments are checked before the state, so a malformed call is refused even while start-up is
  // still running.
  auto task = [&](TaskBody body) {
    if (!args.is_object()) return reject("args", "객체");
    if (!state) return no_state();
    // The closure copies the state pointer and ports; request.reply is moved out, so after a spawn
    // the request no longer holds its reply.
    CommandBody run = [body, state, ports = env.ports] { return body(state, ports); };
    env.runtime->spawn(run_and_reply(std::move(run), std::move(request.reply)), name);
    return true;
  };

  if (name == "me") return task(me_task);
  if (name == "login") return task(login_task);
  if (name == "logout") return task(logout_task);
  if (name == "devices") return task(devices_task);
  if (name == "update_self") return task(update_self_task);
  if (name == "status") return task(status_task);

  if (name == "autostart") {
    if (!args.is_object()) return reject("args", "객체");
    std::optional<bool> enable;
    // An absent or null "enable" only reads the current setting; a non-boolean such as "yes" is
    // refused.
    if (const json* e = arg("enable"); e && !e->is_null()) {
      if (!e->is_boolean()) return reject("enable", "불리언");
      enable = e->get<bool>();
    }
    env.runtime->spawn(run_autostart(env.ports.autostart, enable, std::move(request.reply)), name);
    return true;
  }

  if (name == "quit") {
    if (!args.is_object()) return reject("args", "객체");
    // When the event loop cannot be reached, the process ends at once through std::_Exit, which
    // runs no static destructors or atexit handlers, and the page gets no answer.
    if (!env.shell->request_exit(0)) {
      env.shell->cleanup_for_exit();
      std::_Exit(0);
    }
    request.reply(json(nullptr));
    return true;
  }

  if (name == "signal_send") {
    if (!args.is_object()) return reject("args", "객체");
    const json* to = arg("to");
    if (!to || !to->is_string()) return reject("to", "문자열");
    const json* data = arg("data");
    // Any JSON value, null included, is accepted as data as long as the key is present.
    if (!data) return reject("data", "값");
    if (!state) return no_state();
    auto s = signal_send(*state, to->get<std::string>(), *data);
    request.reply(s ? CommandAnswer(json(nullptr)) : CommandAnswer(s.failure()));
    return true;
  }

  if (name == "kbd_capture") {
    if (!args.is_object()) return reject("args", "객체");
    const json* on = arg("on");
    if (!on || !on->is_boolean()) return reject("on", "불리언");
    // The native window may be none; the capture list receives it as it is.
    env.kbd->set_kbd_capture(request.label, env.shell->native_window(request.label), on->get<bool>());
    request.reply(json(nullptr));
    return true;
  }

  // Unknown names stay unanswered here so the caller can answer them.
  return false;
}

}  // namespace tamsvelo
