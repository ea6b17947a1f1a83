#pragma once
// The relay's message vocabulary as the host writes and reads it. Every text the host writes is
// compact JSON, UTF-8, with object keys in ascending byte order at every level.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "stream/webrtc/sdp.hpp"

namespace tamsvelo {

// nlohmann::json keeps its objects in a std::map, so keys come out sorted by their bytes.
std::string compact_json(const nlohmann::json& value);

// The server setting's schemes rewritten to ws(s) and "/ws" appended; nothing else normalised.
std::string relay_url(std::string_view server);

std::string auth_message(std::string_view token);
std::string register_message(const std::optional<std::string>& id, std::string_view name, std::string_view os,
                             std::string_view version);
std::string ping_message();
// The envelope of a signal to another device: {"data":…,"to":…,"type":"signal"}.
std::string signal_message(std::string_view to, const nlohmann::json& data);

// Nesting deeper than this makes an incoming text count as unreadable: writing such a value
// again (for the `signal` event) would recurse that deep.
inline constexpr std::size_t max_incoming_depth = 256;

// The incoming text as JSON; null when it is not JSON or nests too deep.
nlohmann::json parse_incoming(std::string_view text);

// A member read leniently: a missing key or a value of another type reads as empty.
std::string text_member(const nlohmann::json& object, std::string_view key);

// The `sdp` member of an offer read as a session description: an object with `type` (one of
// "offer", "pranswer", "answer", "rollback") and `sdp` (a text). The failure is the reader's text.
Result<SessionDescription> read_session_description(const nlohmann::json& value);

// `mon` as a monitor index: only a non-negative integer counts.
std::optional<std::uint64_t> read_monitor_index(const nlohmann::json& data);

// "{from}/{sid}", the sid empty when missing or not a text.
std::string session_key(std::string_view from, const nlohmann::json& data);
// Everything after the first slash of a session key (empty without one).
std::string sid_of_key(std::string_view key);

}  // namespace tamsvelo
