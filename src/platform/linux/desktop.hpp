#pragma once
// Desktop integration that needs no Qt: start at logon (XDG autostart), the URL opener and the
// single-instance socket's place. The facilities themselves are declared in platform/platform.hpp;
// these are the Linux helpers behind them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace tamsvelo::platform {

// $XDG_CONFIG_HOME/autostart/<app id>.desktop (or under ~/.config).
std::optional<std::filesystem::path> autostart_entry_path();
// A desktop entry that starts `exe` with --minimized.
std::string autostart_entry_text(const std::filesystem::path& exe);
// One argument quoted for a desktop entry's Exec key.
std::string exec_quote(std::string_view arg);

// The folders a private runtime folder is looked for in, in order: $XDG_RUNTIME_DIR, a folder named
// after the application and the user in the temp folder, one in the user's local data folder.
std::vector<std::filesystem::path> private_folder_candidates();
// The first of them that is this user's alone (owned by the user, mode 0700, not a link), made
// where missing; none when no such folder can be had.
std::optional<std::filesystem::path> private_runtime_dir();

// Opens `url`, which carries a secret, so that it appears in no process's arguments (which every
// local user can read): a page of the user's own in private_runtime_dir (mode 0600) that forwards
// the browser to it is opened instead. Only where no such folder can be had is the address itself
// handed to the opener. Failure texts never quote the address.
Status open_url_privately(std::string_view url);
// The page that forwards a browser to `url` at once (no referrer).
std::string forwarding_page(std::string_view url);
// "file://" and the path, every byte outside A-Z a-z 0-9 / - . _ ~ percent-encoded.
std::string file_url(const std::filesystem::path& file);

// How long open_url_with_desktop waits for xdg-open's verdict before leaving it to run.
inline constexpr std::chrono::seconds opener_verdict_wait{5};

}  // namespace tamsvelo::platform
