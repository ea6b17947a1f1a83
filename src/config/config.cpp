/*
 * Reads and writes config.json. parse_config accepts an object or a three-element array. A
 * byte-order mark, comments, a duplicate top-level key, a wrong type or a token that cannot be
 * unsealed each give the whole default Config, never a partial one. save_config seals the token
 * and then replaces the file whole through the platform layer. format_config writes a fixed
 * layout, and the parser reads that layout back.
 */
#include "config/config.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "build_settings.hpp"
#include "config/token_protection.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {
using nlohmann::json;

struct Invalid {};

// A non-string throws Invalid. A token carrying the sealed prefix is opened, and a token that
// fails to open also throws Invalid, so that file loads as the default.
std::string read_string(const json& v, bool is_token) {
  if (!v.is_string()) throw Invalid{};
  std::string s = v.get<std::string>();
  if (is_token && is_protected_token(s)) {
    auto plain = unprotect_token(s);
    if (!plain) throw Invalid{};
    return *plain;
  }
  return s;
}

// A JSON null means absent; for the token that means signed out.
std::optional<std::string> read_optional(const json& v, bool is_token) {
  if (v.is_null()) return std::nullopt;
  return read_string(v, is_token);
}

// Quotes and escapes the value, replacing invalid UTF-8 rather than throwing.
std::string json_string(std::string_view value) {
  return json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
}
}  // namespace

Config default_config() { return Config{std::string(build::default_server), std::nullopt, std::nullopt}; }

Config parse_config(std::string_view text) {
  // A byte-order mark is not JSON whitespace; the parser would skip it silently.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return default_config();

  // Only keys at depth 1 are collected, so {"server":"a","server":"b"} is rejected while nested
  // objects are not checked.
  bool duplicate = false;
  std::set<std::string> top_keys;
  json value;
  try {
    value = json::parse(
        text.begin(), text.end(),
        [&](int depth, json::parse_event_t event, json& parsed) {
          if (event == json::parse_event_t::key && depth == 1 &&
              !top_keys.insert(parsed.get<std::string>()).second)
            duplicate = true;
          return true;
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return default_config();
  }
  if (duplicate) return default_config();

  try {
    Config config = default_config();
    // Missing keys keep their defaults and unknown keys are ignored.
    if (value.is_object()) {
      if (auto it = value.find("server"); it != value.end()) config.server = read_string(*it, false);
      if (auto it = value.find("token"); it != value.end()) config.token = read_optional(*it, true);
      if (auto it = value.find("device_id"); it != value.end())
        config.device_id = read_optional(*it, false);
      return config;
    }
    // The array form is [server, token, device_id], with exactly three elements. Any other value,
    // such as a number or a two-element array, falls through to the default.
    if (value.is_array() && value.size() == 3) {
      config.server = read_string(value[0], false);
      config.token = read_optional(value[1], true);
      config.device_id = read_optional(value[2], false);
      return config;
    }
  } catch (const Invalid&) {
  }
  return default_config();
}

void write_string_field(std::string& out, std::string_view key, std::string_view value, bool last) {
  // For example, key "server" with value "x" and last false appends the line   "server": "x",
  out += "  " + json_string(key) + ": " + json_string(value) + (last ? "\n" : ",\n");
}

void write_optional_string_field(std::string& out, std::string_view key,
                                 const std::optional<std::string>& value, bool last) {
  // An empty optional is written as a bare null, which read_optional reads back as absent.
  out += "  " + json_string(key) + ": " + (value ? json_string(*value) : std::string("null")) + (last ? "\n" : ",\n");
}

// Gives five lines: the opening brace, server, token, device_id and a closing brace with no
// newline after it.
std::string format_config(const Config& config) {
  std::string out = "{\n";
  write_string_field(out, "server", config.server, false);
  write_optional_string_field(out, "token", config.token, false);
  write_optional_string_field(out, "device_id", config.device_id, true);
  out += "}";
  return out;
}

std::optional<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "config.json";
}

Config load_config(const std::optional<std::filesystem::path>& data_dir) {
  auto path = config_path(data_dir);
  if (!path) return default_config();
  // Binary mode keeps the bytes as stored, so parse_config sees any byte-order mark.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return default_config();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return default_config();
  return parse_config(text.str());
}

Status save_config(const Config& config, const std::optional<std::filesystem::path>& data_dir) {
  auto path = config_path(data_dir);
  if (!path) return fail("설정 경로 없음");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // The standard library reports C error numbers, which are the system's own only on POSIX: read
  // through the system's message table on Windows they name something else entirely.
  if (ec)
    return fail(ec.category() == std::generic_category()
                    ? ec.message() + " (os error " + std::to_string(ec.value()) + ")"
                    : os_error_text(ec.value()));

  // The caller's Config keeps the plain token. A sealing failure returns before anything is
  // written, so the old file stays.
  Config stored = config;
  if (config.token) {
    auto sealed = protect_token(*config.token);
    if (!sealed) return sealed.failure();
    stored.token = std::move(sealed).value();
  }
  const std::string text = format_config(stored);

  // The file is replaced whole, never truncated part-way (which would sign the user out at the
  // next start).
  return platform::replace_file(*path, text);
}

}  // namespace tamsvelo
