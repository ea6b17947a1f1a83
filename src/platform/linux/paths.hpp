#pragma once
#include <filesystem>
#include <optional>

namespace tamsvelo::platform {

// Per-user roaming settings folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> roaming_data_dir();
// Per-user folder for data that must stay on this machine ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_data_dir();

}  // namespace tamsvelo::platform
