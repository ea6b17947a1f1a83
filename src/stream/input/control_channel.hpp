#pragma once
// The host's end of a viewer's data channel: tells the viewer the monitors, lets it switch, and
// injects its pointer, wheel and keys into the desktop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stream/data_channel.hpp"
#include "platform/platform.hpp"
#include "stream/monitors.hpp"
#include "stream/session_handle.hpp"

namespace tamsvelo {

// How often a quiet channel's task looks at `stop`.
inline constexpr std::chrono::milliseconds stop_check_interval{50};

// Runs until the channel's events end, it closes, or `stop` is set (seen within one check interval
// or at the next event). It never sets `stop` and never closes the channel. Keys and buttons it
// pressed are released when it ends.
boost::asio::awaitable<void> control_channel_task(std::shared_ptr<DataChannel> channel, StopFlag stop,
                                                  MonitorChoice choice,
                                                  std::shared_ptr<CaptureGeometry> geometry);

// What the task uses of the platform; the four-argument form takes the platform's own.
struct ControlChannelDeps {
  std::shared_ptr<InputInjector> injector;
  std::function<std::vector<MonitorInfo>()> list_monitors;
};
boost::asio::awaitable<void> control_channel_task(std::shared_ptr<DataChannel> channel, StopFlag stop,
                                                  MonitorChoice choice,
                                                  std::shared_ptr<CaptureGeometry> geometry,
                                                  ControlChannelDeps deps);

// The message sent when the channel opens, compact with sorted keys. `chosen` is the value held by
// MonitorChoice (no_monitor_chosen: the first primary monitor, else 0).
std::string monitors_message(const std::vector<MonitorInfo>& monitors, std::uint64_t chosen);

// Adds a one-letter key with a signed 32-bit value.
void put_i32(nlohmann::json& object, char key, std::int32_t value);
// A member read as a number: any JSON number as a double, anything else 0.
double field_f64(const nlohmann::json& object, const char* key);

}  // namespace tamsvelo
