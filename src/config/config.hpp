#pragma once
// The settings record and config.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

struct Config {
  std::string server;
  std::optional<std::string> token;      // present (even empty) means signed in
  std::optional<std::string> device_id;  // given by the relay at the first registration

  bool operator==(const Config&) const = default;
};

Config default_config();

// Reads config.json's text. Any invalid content gives the whole default Config.
Config parse_config(std::string_view text);

// The five-line pretty layout, with the token already in its stored form. No trailing newline.
std::string format_config(const Config& config);

void write_string_field(std::string& out, std::string_view key, std::string_view value, bool last);
void write_optional_string_field(std::string& out, std::string_view key,
                                 const std::optional<std::string>& value, bool last);

// config.json in the data folder; none without a folder.
std::optional<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& data_dir);

// Never fails: a missing, unreadable or invalid file gives the default Config.
Config load_config(const std::optional<std::filesystem::path>& data_dir);

// Replaces config.json with `config` (token protected). The old file stays intact until the
// new one is complete.
Status save_config(const Config& config, const std::optional<std::filesystem::path>& data_dir);

}  // namespace tamsvelo
