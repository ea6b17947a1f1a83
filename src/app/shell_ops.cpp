/*
 * Answers the shell operations that pages call, one table entry per operation name.
 * shell_operation checks the capability set, parses the argument JSON and looks up the handler,
 * then wraps everything in a Call. Most handlers answer at once, and shell_operation passes that
 * answer to the one-shot reply. The two updater operations instead move the reply into a task on
 * the runtime and answer later.
 */
#include "app/shell_ops.hpp"

#include <map>
#include <utility>

#include "api/http_client.hpp"
#include "core/runtime.hpp"
#include "update/updater.hpp"

namespace tamsvelo {
namespace {

using nlohmann::json;
using boost::asio::awaitable;

// The newer release (an object with at least "version") or null.
awaitable<CommandAnswer> updater_check(UpdaterSettings settings) {
  // No ProgramEnd is handed over here, unlike the install path: a check never ends the program.
  auto updater = make_updater(updater_config(settings, make_shared_http_client(), nullptr));
  if (!updater) co_return updater.failure();
  auto release = co_await check_for_update(*updater);
  if (!release) co_return release.failure();
  if (!*release) co_return json(nullptr);
  co_return release_json(**release, updater->config.current_version);
}

// Reports its progress as {"event":"Started","data":{"contentLength":n}},
// {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"}; answers null.
awaitable<CommandAnswer> updater_download_and_install(UpdaterSettings settings, std::shared_ptr<ProgramEnd> ending,
                                                      std::function<void(json)> progress) {
  // The page asks again, so what it installs is what the manifest says now, checked as ever.
  auto updater = make_updater(updater_config(settings, make_shared_http_client(), std::move(ending)));
  if (!updater) co_return updater.failure();
  auto release = co_await check_for_update(*updater);
  if (!release) co_return release.failure();
  if (!*release) co_return fail("설치할 새 버전이 없습니다");
  // Progress reaches the page as it happens; the final answer is only null or the failure.
  Status done = co_await download_and_install(*updater, **release,
                                              [progress](const json& p) { progress(p); });
  if (!done) co_return done.failure();
  co_return json(nullptr);
}

// One operation's call; its answer, or none when it answers later (from the runtime).
struct Call {
  // Call only refers to the caller's data. It is built and used within one shell_operation call,
  // so the references stay valid.
  const ShellOpEnv& env;
  ShellOpRequest& request;
  const json& args;

  const std::string& op() const { return request.name; }
  // A missing key and a value of another type both give nullopt. Handlers report either case as
  // the same argument error.
  std::optional<std::string> str(const char* key) const {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  Failure bad(const char* argument, const char* expected) const {
    return fail(argument_error_text(op(), argument, expected));
  }
};
using Handler = std::optional<Result<json>> (*)(const Call&);

// Shared by listen and unlisten: the operation name alone chooses on (event_listen) or off.
std::optional<Result<json>> listen(const Call& c) {
  auto event = c.str("event");
  if (!event || event->empty()) return c.bad("event", "문자열");
  c.env.window->listen(*event, c.op() == op::event_listen);
  return json(nullptr);
}

std::optional<Result<json>> emit(const Call& c) {
  auto event = c.str("event");
  if (!event || event->empty()) return c.bad("event", "문자열");
  std::string target;
  // A target is read only for emit_to. An emit_to whose target is "" falls through to a broadcast
  // below.
  if (c.op() == op::event_emit_to) {
    auto t = c.str("target");
    if (!t) return c.bad("target", "문자열");
    target = *t;
  }
  auto payload = c.args.find("payload");
  // A missing payload becomes null. A present payload is passed on exactly as the page sent it.
  const json value = payload == c.args.end() ? json(nullptr) : *payload;
  // Through the same path as native events, so pages see no difference.
  const auto& events = c.env.ports.events;
  if (target.empty())
    events->emit(*event, value);
  else
    events->emit_to(target, *event, value);
  return json(nullptr);
}

std::optional<Result<json>> set_fullscreen(const Call& c) {
  auto on = c.args.find("on");
  if (on == c.args.end() || !on->is_boolean()) return c.bad("on", "불리언");
  c.env.window->set_fullscreen(on->get<bool>());
  return json(nullptr);
}

std::optional<Result<json>> create_window(const Call& c) {
  WindowRequest r;
  auto label = c.str("label");
  auto url = c.str("url");
  if (!label) return c.bad("label", "문자열");
  if (!url) return c.bad("url", "문자열");
  r.label = *label;
  r.url = *url;
  r.title = c.str("title").value_or("Tamsvelo");
  // An absent or null value gives "not given", and a non-number is an argument error. Any other
  // number is truncated toward zero: 640.9 becomes 640.
  auto number = [&](const char* key) -> Result<std::optional<int>> {
    auto it = c.args.find(key);
    if (it == c.args.end() || it->is_null()) return std::optional<int>();
    if (!it->is_number()) return c.bad(key, "숫자");
    return std::optional<int>(static_cast<int>(it->get<double>()));
  };
  // Width and height keep WindowRequest's defaults (800 and 600) unless the page gives a number.
  for (auto [key, out] : {std::pair{"width", &r.width}, std::pair{"height", &r.height}}) {
    auto v = number(key);
    if (!v) return v.failure();
    if (*v) *out = **v;
  }
  auto x = number("x");
  if (!x) return x.failure();
  auto y = number("y");
  if (!y) return y.failure();
  // x and y stay empty when absent.
  r.x = *x;
  r.y = *y;
  // center is changed only when the key is present and not null.
  if (auto center = c.args.find("center"); center != c.args.end() && !center->is_null()) {
    if (!center->is_boolean()) return c.bad("center", "불리언");
    r.center = center->get<bool>();
  }
  if (auto st = c.env.window->create_window(r); !st) return st.failure();
  return json(nullptr);
}

std::optional<Result<json>> updater(const Call& c) {
  // The settings are copied by value because the body runs later on the runtime, after this call
  // has returned.
  const UpdaterSettings settings = c.env.context->updater;
  CommandBody body;
  if (c.op() == op::updater_check) {
    body = [settings] { return updater_check(settings); };
  } else {
    auto progress = [events = c.env.ports.events, label = c.request.label](json p) {
      events->emit_to(label, "updater://progress", p);
    };
    body = [settings, ending = c.env.ports.ending, progress] {
      return updater_download_and_install(settings, ending, progress);
    };
  }
  // Runs on the runtime; the answer comes back to the page when it ends.
  c.env.runtime->spawn(run_and_reply(std::move(body), std::move(c.request.reply)), c.op());
  // Returning no answer tells shell_operation not to reply; the reply was moved into the spawned
  // task.
  return std::nullopt;
}

// Built once on first use. Operations that share a handler tell themselves apart with Call::op().
const std::map<std::string_view, Handler>& handlers() {
  static const std::map<std::string_view, Handler> table = {
      {op::app_version, [](const Call& c) -> std::optional<Result<json>> { return json(c.env.context->app.version); }},
      {op::event_listen, listen},
      {op::event_unlisten, listen},
      {op::event_emit, emit},
      {op::event_emit_to, emit},
      {op::window_close,
       [](const Call& c) -> std::optional<Result<json>> {
         c.env.window->close();
         return json(nullptr);
       }},
      {op::window_set_fullscreen, set_fullscreen},
      {op::webview_create, create_window},
      {op::updater_check, updater},
      {op::updater_download_and_install, updater},
      {op::process_restart,
       [](const Call& c) -> std::optional<Result<json>> {
         if (auto st = c.env.ports.restarter->restart(); !st) return st.failure();
         return json(nullptr);
       }},
      {op::opener_open_url,
       [](const Call& c) -> std::optional<Result<json>> {
         auto url = c.str("url");
         if (!url) return c.bad("url", "문자열");
         if (auto st = c.env.ports.opener->open_url(*url); !st) return st.failure();
         return json(nullptr);
       }},
  };
  return table;
}

}  // namespace

std::string refusal_text(std::string_view operation) {
  return "이 창에서는 허용되지 않는 작업입니다: " + std::string(operation);
}

void shell_operation(const ShellOpEnv& env, ShellOpRequest& request) {
  const std::string& op = request.name;
  // The capability check comes before parsing, so a refused call is refused even when its
  // arguments are malformed.
  if (!env.context->capabilities.allows(request.label, request.local_page, op)) {
    request.reply(fail(refusal_text(op)));
    return;
  }
  // Parsing without exceptions: malformed text gives a discarded value, which fails the object
  // test. An array such as [] is also refused here.
  const json args = json::parse(request.args_json, nullptr, false);
  if (!args.is_object()) {
    request.reply(fail(argument_error_text(op, "args", "JSON 객체")));
    return;
  }
  auto it = handlers().find(op);
  // An operation the capability set allows but the table lacks gets the same refusal text.
  if (it == handlers().end()) {
    request.reply(fail(refusal_text(op)));
    return;
  }
  // Replies only when the handler answered synchronously.
  if (auto answer = it->second(Call{env, request, args})) request.reply(std::move(*answer));
}

}  // namespace tamsvelo
