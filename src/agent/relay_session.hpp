#pragma once
// One connection of the host to the service's relay, from connecting to its end: authenticates,
// registers the device, keeps the connection alive, writes what any task queues and acts on what
// the relay sends. It never ends successfully: the result is always the end's text.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/offer_session.hpp"
#include "agent/relay_sender.hpp"

namespace tamsvelo {

struct AppState;

// What one connection knows while it handles the relay's messages.
struct RelayConnection {
  Ports ports;
  std::shared_ptr<AppState> state;
  RelaySender sender;  // the connection's own sending end
  std::optional<std::string> device_id;  // as stored when the connection started
  std::string account_email;
  bool is_registered = false;
  // Started as tasks of their own and never awaited.
  std::function<void(OfferRequest, RelaySender)> start_offer;
  std::function<void(std::string from, RelaySender)> start_update;
};

// Acts on one incoming text message; answers the end text when the message ends the connection.
boost::asio::awaitable<std::optional<std::string>> handle_relay_text(RelayConnection& connection,
                                                                     std::string_view text);

// Runs one relay connection to its end and answers the end text.
boost::asio::awaitable<std::string> relay_session(Ports ports, std::shared_ptr<AppState> state);

// Hands a remote update asked for by the device `from` to the self-updater.
void start_remote_update(Ports ports, std::shared_ptr<AppState> state, std::string from, RelaySender sender);

// The `os` the device registers with.
#ifdef _WIN32
inline constexpr std::string_view relay_os_name = "Windows";
#else
inline constexpr std::string_view relay_os_name = "Linux";
#endif

}  // namespace tamsvelo
