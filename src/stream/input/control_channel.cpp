#include "stream/input/control_channel.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include "stream/keys.hpp"

namespace tamsvelo {
namespace {

using nlohmann::json;

const json& member(const json& object, const char* key) {
  static const json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::uint64_t> field_u64(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> field_i64(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool field_bool(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_boolean() && v.get<bool>();
}

std::string_view field_str(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::optional<MouseButton> button_of(const json& msg) {
  switch (field_i64(msg, "b").value_or(0)) {
    case 0:
      return MouseButton::left;
    case 1:
      return MouseButton::middle;
    case 2:
      return MouseButton::right;
    default:
      return std::nullopt;
  }
}

// The input a message asks for; empty when it is ignored.
std::vector<InputAction> input_actions(std::string_view kind, const json& msg, const GeometryRect& g) {
  if (kind == "mm") {
    double x = std::clamp(field_f64(msg, "x"), 0.0, 1.0);
    double y = std::clamp(field_f64(msg, "y"), 0.0, 1.0);
    double px = (static_cast<double>(g.width) - 1) * x + g.x;
    double py = (static_cast<double>(g.height) - 1) * y + g.y;
    return {PointerMove{px, py}};
  }
  if (kind == "md" || kind == "mu") {
    auto b = button_of(msg);
    if (!b) return {};
    return {ButtonAction{*b, kind == "md"}};
  }
  if (kind == "wh") {
    std::vector<InputAction> out;
    double dy = field_f64(msg, "dy");
    double dx = field_f64(msg, "dx");
    if (dy != 0) out.push_back(WheelAction{false, wheel_amount(dy, -1.2)});
    if (dx != 0) out.push_back(WheelAction{true, wheel_amount(dx, 1.2)});
    return out;
  }
  if (kind == "sk") {
    auto sc = field_u64(msg, "sc");
    if (!sc) return {};
    auto scan = static_cast<std::uint16_t>(*sc & 0xFFFF);
    if (scan == 0) return {};
    return {KeyAction{scan, field_bool(msg, "ext"), field_bool(msg, "up")}};
  }
  if (kind == "kd" || kind == "ku") {
    auto key = key_from_code(field_str(msg, "c"));
    if (!key) return {};
    return {KeyAction{key->code, key->extended, kind == "ku"}};
  }
  return {};
}

std::string cur_message(std::uint64_t i) { return json{{"t", "cur"}, {"i", i}}.dump(); }

bool is_kind(const json& t, std::string_view kind) {
  return t.is_string() && t.get_ref<const std::string&>() == kind;
}

// A failed send is dropped; the channel goes on.
boost::asio::awaitable<void> send(DataChannel& channel, const std::string& text) {
  try {
    co_await channel.send_text(text);
  } catch (const std::exception&) {
  }
}

// Injects for the task and keeps what it pressed and has not released yet. Whatever ends the task
// (the channel's end, a close, the session's stop, the runtime shutting down), the keys and buttons
// still held are released, last pressed first: a held key would otherwise repeat into the host's
// windows long after the viewer has gone.
class HeldInput {
 public:
  explicit HeldInput(std::shared_ptr<InputInjector> injector) : injector_(std::move(injector)) {}
  ~HeldInput() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (auto* key = std::get_if<KeyAction>(&*it)) injector_->inject(KeyAction{key->scan, key->extended, true});
      if (auto* button = std::get_if<ButtonAction>(&*it)) injector_->inject(ButtonAction{button->button, false});
    }
  }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  void inject(const InputAction& action) {
    if (auto* key = std::get_if<KeyAction>(&action))
      track(KeyAction{key->scan, key->extended, false}, !key->up);
    else if (auto* button = std::get_if<ButtonAction>(&action))
      track(ButtonAction{button->button, true}, button->down);
    injector_->inject(action);
  }

 private:
  // `pressed` in its down form.
  void track(const InputAction& pressed, bool down) {
    auto it = std::find(held_.begin(), held_.end(), pressed);
    if (down && it == held_.end()) held_.push_back(pressed);
    if (!down && it != held_.end()) held_.erase(it);
  }

  std::shared_ptr<InputInjector> injector_;
  std::vector<InputAction> held_;
};

// The channel's next event; none once the session has stopped, which is looked at every tick even
// while the channel is quiet, so that a session's end also ends its input at once.
// With `wake_at`, a quiet channel also returns (an empty event) at that moment.
struct Woken {};
using Waited = std::variant<DataChannelEvent, Woken>;
boost::asio::awaitable<std::optional<Waited>> next_event_until_stopped(
    DataChannel& channel, const StopFlag& stop, std::optional<std::chrono::steady_clock::time_point> wake_at) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (stop->load()) co_return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (wake_at && now >= *wake_at) co_return Waited{Woken{}};
    auto until = now + stop_check_interval;
    if (wake_at) until = std::min(until, *wake_at);
    tick.expires_at(until);
    auto got = co_await (channel.next_event() || tick.async_wait(boost::asio::use_awaitable));
    if (got.index() == 0) {
      auto& event = std::get<0>(got);
      if (!event) co_return Waited{DataChannelClosed{}};
      co_return Waited{std::move(*event)};
    }
  }
}

ControlChannelDeps platform_deps() {
  return ControlChannelDeps{make_input_injector(), [] { return list_monitors(); }};
}

}  // namespace

void put_i32(json& object, char key, std::int32_t value) { object[std::string(1, key)] = value; }

double field_f64(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

std::string monitors_message(const std::vector<MonitorInfo>& monitors, std::uint64_t chosen) {
  std::uint64_t cur = chosen;
  if (chosen == no_monitor_chosen) {
    auto primary =
        std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    cur = primary == monitors.end() ? 0 : static_cast<std::uint64_t>(primary - monitors.begin());
  }
  json list = json::array();
  for (const auto& m : monitors) {
    json item = {{"i", m.index}, {"name", m.name}, {"primary", m.primary}};
    put_i32(item, 'x', m.x);
    put_i32(item, 'y', m.y);
    put_i32(item, 'w', m.width);
    put_i32(item, 'h', m.height);
    list.push_back(std::move(item));
  }
  json msg = {{"t", "monitors"}, {"list", std::move(list)}, {"cur", cur}};
  return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

boost::asio::awaitable<void> control_channel_task(std::shared_ptr<DataChannel> channel, StopFlag stop,
                                                  MonitorChoice choice,
                                                  std::shared_ptr<CaptureGeometry> geometry) {
  co_await control_channel_task(std::move(channel), std::move(stop), std::move(choice), std::move(geometry),
                                platform_deps());
}

boost::asio::awaitable<void> control_channel_task(std::shared_ptr<DataChannel> channel, StopFlag stop,
                                                  MonitorChoice choice,
                                                  std::shared_ptr<CaptureGeometry> geometry,
                                                  ControlChannelDeps deps) {
  HeldInput input(deps.injector);
  // A monitor choice takes effect once no further choice has come for a tick: a burst of `mon`
  // messages starts one switch, to the last of them, instead of a capture pipeline for each tick
  // the burst lasts. The viewer is answered at once all the same.
  std::optional<std::uint64_t> pending_choice;
  std::chrono::steady_clock::time_point chosen_at;
  struct CommitOnExit {
    std::optional<std::uint64_t>& pending;
    MonitorChoice& choice;
    ~CommitOnExit() {
      if (pending) choice->exchange(*pending);
    }
  } commit_on_exit{pending_choice, choice};
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> wake_at;
    if (pending_choice) wake_at = chosen_at + stop_check_interval;
    std::optional<Waited> waited = co_await next_event_until_stopped(*channel, stop, wake_at);
    if (!waited) co_return;
    if (pending_choice && std::chrono::steady_clock::now() >= chosen_at + stop_check_interval) {
      choice->exchange(*pending_choice);
      pending_choice.reset();
    }
    if (std::holds_alternative<Woken>(*waited)) continue;
    std::optional<DataChannelEvent> event = std::move(std::get<DataChannelEvent>(*waited));
    if (stop->load()) co_return;
    if (std::holds_alternative<DataChannelOpened>(*event)) {
      co_await send(*channel, monitors_message(deps.list_monitors(), choice->load()));
      continue;
    }
    if (std::holds_alternative<DataChannelClosed>(*event)) co_return;
    auto* message = std::get_if<DataChannelMessage>(&*event);
    if (!message) continue;

    json msg = json::parse(message->payload, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    const json& t = member(msg, "t");
    if (is_kind(t, "mon")) {
      auto i = field_u64(msg, "i");
      if (!i) continue;
      pending_choice = *i;
      chosen_at = std::chrono::steady_clock::now();
      co_await send(*channel, cur_message(*i));
      continue;
    }
    GeometryRect g = geometry->get();
    if (!g.active) continue;
    if (!t.is_string() || t.get_ref<const std::string&>().size() != 2) continue;
    for (const auto& action : input_actions(t.get_ref<const std::string&>(), msg, g))
      input.inject(action);
  }
}

}  // namespace tamsvelo
