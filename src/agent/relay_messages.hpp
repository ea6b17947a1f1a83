#pragma once
// What the host does with each text the relay sends on one connection: the relay's own messages
// (authed, registered, error), the signal kinds the host acts on itself (offer, update, bye), and
// every other signal, which goes on to the pages, whose viewers pick theirs out.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/offer_session.hpp"
#include "agent/relay_sender.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"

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

// Acts on one incoming text message; answers the end when the message ends the connection (kind
// unauthorized when the relay refused the sign-in).
boost::asio::awaitable<std::optional<Failure>> handle_relay_text(RelayConnection& connection, std::string_view text);

// Hands a remote update asked for by the device `from` to the self-updater.
void start_remote_update(Ports ports, std::shared_ptr<AppState> state, std::string from, RelaySender sender);

// The `os` the device registers with.
#ifdef _WIN32
inline constexpr std::string_view relay_os_name = "Windows";
#else
inline constexpr std::string_view relay_os_name = "Linux";
#endif

}  // namespace tamsvelo
