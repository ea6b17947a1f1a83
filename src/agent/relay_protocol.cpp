/*
 * Writes the relay messages the host sends as compact JSON strings, and reads incoming texts
 * without throwing. Incoming text passes a depth check before it is parsed; unreadable or too-deep
 * text becomes JSON null, so every reader below treats it as a wrong type. Session keys join the
 * sender and the signal's sid, and sid_of_key takes the sid back out.
 */
#include "agent/relay_protocol.hpp"

namespace tamsvelo {
using nlohmann::json;

// No indentation; invalid UTF-8 inside strings is replaced rather than thrown, so any value can be
// dumped.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// How deep arrays and objects nest, counted outside strings; stops counting past `limit`.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    // String values are shown quoted and escaped, as JSON.
    case json::value_t::string: return "string " + compact_json(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    default: return "integer `" + v.dump() + "`";
  }
}
}  // namespace

std::string relay_url(std::string_view server) {
  std::string url(server);
  // Every occurrence is rewritten, not only a leading scheme. A server ending in a slash gives a
  // URL ending in "//ws".
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  return url + "/ws";
}

std::string auth_message(std::string_view token) {
  return compact_json({{"token", std::string(token)}, {"type", "auth"}});
}

std::string register_message(const std::optional<std::string>& id, std::string_view name, std::string_view os,
                             std::string_view version) {
  // A device that has no stored id registers with JSON null.
  return compact_json({{"id", id ? json(*id) : json(nullptr)},
                       {"name", std::string(name)},
                       {"os", std::string(os)},
                       {"type", "register"},
                       {"ver", std::string(version)}});
}

std::string ping_message() { return compact_json({{"type", "ping"}}); }

std::string signal_message(std::string_view to, const json& data) {
  return compact_json({{"data", data}, {"to", std::string(to)}, {"type", "signal"}});
}

json parse_incoming(std::string_view text) {
  if (nests_deeper_than(text, max_incoming_depth)) return nullptr;
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

std::string text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<SessionDescription> read_session_description(const json& value) {
  if (!value.is_object())
    return fail("invalid type: " + type_name(value) + ", expected struct RTCSessionDescription");
  auto type = value.find("type");
  if (type == value.end()) return fail("missing field `type`");
  if (!type->is_string()) return fail("invalid type: " + type_name(*type) + ", expected a description type");
  const std::string word = type->get<std::string>();
  if (word != "offer" && word != "pranswer" && word != "answer" && word != "rollback")
    return fail("unknown variant `" + word + "`, expected one of `offer`, `pranswer`, `answer`, `rollback`");
  auto sdp = value.find("sdp");
  if (sdp == value.end()) return fail("missing field `sdp`");
  if (!sdp->is_string()) return fail("invalid type: " + type_name(*sdp) + ", expected a string");
  return SessionDescription{word, sdp->get<std::string>()};
}

std::optional<std::uint64_t> read_monitor_index(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto mon = data.find("mon");
  if (mon == data.end()) return std::nullopt;
  if (mon->is_number_unsigned()) return mon->get<std::uint64_t>();
  // Signed integers are accepted only when non-negative: -1 and 2.5 both give no index.
  if (mon->is_number_integer() && mon->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(mon->get<std::int64_t>());
  return std::nullopt;
}

std::string session_key(std::string_view from, const json& data) {
  // A sender "a" with no sid gives the key "a/".
  return std::string(from) + "/" + text_member(data, "sid");
}

std::string sid_of_key(std::string_view key) {
  auto slash = key.find('/');
  // Only the first slash splits, so "a/b/c" gives "b/c".
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(slash + 1));
}

}  // namespace tamsvelo
