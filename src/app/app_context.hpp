#pragma once
// The fixed description the shell is started from: application record, the window `main`, the
// updater's settings, which shell operations pages may call, and the embedded front end.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "core/opener_scope.hpp"  // opener_allows, part of the context's capabilities
#include "core/ports.hpp"
#include "update/updater.hpp"

namespace tamsvelo {

struct AppRecord {
  std::string product_name;
  std::string version;  // major.minor.patch
  std::string identifier;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowSettings {
  std::string label;
  std::string page;  // path within the embedded assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false;  // false: the window system places it
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string install_mode;  // the installer's user-interface mode on Windows
};

// Shell operations a page may call. The program's own commands are not in here: every window
// may call those.
namespace op {
inline constexpr std::string_view app_version = "app:version";
inline constexpr std::string_view event_listen = "event:listen";
inline constexpr std::string_view event_unlisten = "event:unlisten";
inline constexpr std::string_view event_emit = "event:emit";
inline constexpr std::string_view event_emit_to = "event:emit-to";
inline constexpr std::string_view window_close = "window:close";
inline constexpr std::string_view window_set_fullscreen = "window:set-fullscreen";
inline constexpr std::string_view webview_create = "webview:create";
inline constexpr std::string_view updater_check = "updater:check";
inline constexpr std::string_view updater_download_and_install = "updater:download-and-install";
inline constexpr std::string_view process_restart = "process:restart";
inline constexpr std::string_view process_exit = "process:exit";  // never granted: `quit` exits
inline constexpr std::string_view opener_open_url = "opener:open-url";
}  // namespace op

struct CapabilitySet {
  std::set<std::string, std::less<>> operations;
  std::vector<std::string> windows;  // exact labels, or a prefix followed by '*'

  bool window_matches(std::string_view label) const;
  // The call passes when the operation is granted, the page is one of ours and the window's
  // label matches.
  bool allows(std::string_view label, bool local_page, std::string_view operation) const;
};

struct AppContext {
  AppRecord app;
  WindowSettings main_window;
  UpdaterSettings updater;
  CapabilitySet capabilities;
  AssetTable assets;
};

// Built once at start-up. Throws std::runtime_error when a part of it is invalid (a version that
// is not major.minor.patch); start-up treats that as fatal.
AppContext build_app_context(AssetTable assets);

bool valid_version(std::string_view version);

// The context's updater settings: the service host's manifest, the built-in key, "passive".
UpdaterSettings program_updater_settings();

// The updater as `settings` describe it, for the running version, fetching through `http`; on
// Windows it ends the program for the installer through `ending`.
UpdaterConfig updater_config(const UpdaterSettings& settings, std::shared_ptr<HttpClient> http,
                             std::shared_ptr<ProgramEnd> ending);

// The program's own update runs (`update_self`, remote updates): the context's settings.
inline UpdaterConfig program_updater_config(std::shared_ptr<HttpClient> http, std::shared_ptr<ProgramEnd> ending) {
  return updater_config(program_updater_settings(), std::move(http), std::move(ending));
}

}  // namespace tamsvelo
