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

// How long open_url_with_desktop waits for xdg-open's verdict before leaving it to run.
inline constexpr std::chrono::seconds opener_verdict_wait{5};

}  // namespace tamsvelo::platform
