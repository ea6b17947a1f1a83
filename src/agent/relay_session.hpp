#pragma once
// One connection of the host to the service's relay, from connecting to its end: connects within
// the connect limit, authenticates, registers the device, keeps the connection alive, writes what
// any task queues and hands what the relay sends to the message handling (relay_messages.hpp).
// It never ends successfully: the result is always the end.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/relay_options.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"

namespace tamsvelo {

struct AppState;

// Runs one relay connection to its end and answers the end: its text, with the kind unauthorized
// when the service refused the sign-in (no token stored, or the relay's "unauthorized").
boost::asio::awaitable<Failure> relay_session(Ports ports, std::shared_ptr<AppState> state, RelayOptions options);

}  // namespace tamsvelo
