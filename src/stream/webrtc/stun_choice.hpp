#pragma once
// webrtcbin takes a single STUN server: the build names three, so the one handed over is the
// first that resolves and answers, falling back to the next.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tamsvelo {

inline constexpr std::chrono::milliseconds stun_answer_wait{500};
// How long a choice stands before the servers are tried again.
inline constexpr std::chrono::minutes stun_choice_lifetime{10};

// Of the "stun:host:port" URLs, in order: the first whose host resolves (IPv4) and that answers a
// binding request within `wait`; else the first that resolves; none when none resolves. Blocking.
std::optional<std::string> choose_stun_server(const std::vector<std::string>& urls,
                                              std::chrono::milliseconds wait = stun_answer_wait);

// The chosen server as a list of at most one, remembered for a while; the lookups and probes run
// off the caller's thread.
boost::asio::awaitable<std::vector<std::string>> usable_stun_servers(const std::vector<std::string>& urls);

}  // namespace tamsvelo
