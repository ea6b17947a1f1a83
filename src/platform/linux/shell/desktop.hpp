#pragma once
// Desktop integration that needs no Qt: start at logon (XDG autostart), the URL opener and the
// single-instance socket's place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tamsvelo::platform {

// The running executable's own path.
std::optional<std::filesystem::path> self_exe();

// Starts `exe` with args[1..] in `cwd`, in a session of its own and holding none of this process's
// descriptors beyond the standard three (the program's own sockets must not outlive it).
Status spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::string& cwd);

// $XDG_CONFIG_HOME/autostart/<app id>.desktop (or under ~/.config).
std::optional<std::filesystem::path> autostart_entry_path();
// A desktop entry that starts `exe` with --minimized.
std::string autostart_entry_text(const std::filesystem::path& exe);
// One argument quoted for a desktop entry's Exec key.
std::string exec_quote(std::string_view arg);
Status set_autostart_entry(bool enabled, const std::filesystem::path& exe);
Result<bool> autostart_entry_enabled();

// Hands a mailto:, tel:, http: or https: URL to xdg-open; every other URL is refused.
Status open_url_with_desktop(std::string_view url);

// Where the single-instance socket lives: the user's runtime directory (made 0700 when it
// has to fall back to the temp folder). None when no private folder can be had.
std::optional<std::filesystem::path> instance_socket_path();

// The message a second start sends: its arguments and working directory (one JSON line).
std::string instance_message(const std::vector<std::string>& args, const std::string& cwd);

// Connects to a running instance and hands it the message. True when one took it; false when no
// instance is listening.
bool hand_over_to_running_instance(const std::filesystem::path& socket, const std::string& message);

}  // namespace tamsvelo::platform
