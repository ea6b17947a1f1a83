/*
 * Builds the fixed start-up context and answers the permission checks made on page calls.
 * build_app_context fills the record, main window, updater settings and grants, rejecting a
 * malformed version first, while updater_config turns updater settings into a runnable
 * configuration for the current build.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "build_settings.hpp"
#include "update/updater.hpp"

namespace tamsvelo {

bool CapabilitySet::window_matches(std::string_view label) const {
  for (const auto& pattern : windows) {
    // A trailing '*' turns the rest into a prefix: "view-*" matches "view-2" and also "view-"
    // itself, and "*" alone matches every label.
    if (pattern.ends_with('*')) {
      if (label.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (label == pattern) {
      return true;
    }
  }
  return false;
}

bool CapabilitySet::allows(std::string_view label, bool local_page, std::string_view operation) const {
  // A page that is not local is refused even for a granted operation in a matching window.
  return local_page && window_matches(label) && operations.contains(operation);
}

bool valid_version(std::string_view v) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    // Rejects an empty part ("1..2") and a leading zero ("01.2.3"); a lone "0" passes.
    if (n == 0 || (n > 1 && v[0] == '0')) return false;
    ++parts;
    v.remove_prefix(n);
    // "1.2.3" passes, while "1.2" ends with parts at 2; a trailing dot leaves an empty part on the
    // next round.
    if (v.empty()) return parts == 3;
    if (v[0] != '.') return false;
    v.remove_prefix(1);
  }
}

UpdaterSettings program_updater_settings() {
  return UpdaterSettings{{std::string(build::default_server) + std::string(update_manifest_path)},
                         std::string(build::update_pubkey), "passive"};
}

UpdaterConfig updater_config(const UpdaterSettings& settings, std::shared_ptr<HttpClient> http,
                             std::shared_ptr<ProgramEnd> ending) {
  UpdaterConfig c;
  // Only the first endpoint is used; with none, the config keeps its default endpoint.
  if (!settings.endpoints.empty()) c.endpoint = settings.endpoints.front();
  c.public_key = settings.public_key;
  c.install_mode = settings.install_mode;
  c.current_version = std::string(build::version);
  c.http = std::move(http);
  c.ending = std::move(ending);
  return c;
}

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.app = AppRecord{"Tamsvelo",        std::string(build::version), std::string(build::app_id),
                      "Bluneth",         "Tamsvelo 원격 데스크톱",     "tamsvelo"};
  // Checked before anything else is filled, so a bad build version stops start-up here.
  if (!valid_version(ctx.app.version))
    throw std::runtime_error("invalid application version: " + ctx.app.version);

  ctx.main_window = WindowSettings{"main", "/index.html", "Tamsvelo", 1200, 780, 800, 560, false};

  ctx.updater = program_updater_settings();

  ctx.capabilities.windows = {"main", "view-*"};
  for (auto o : {op::app_version, op::event_listen, op::event_unlisten, op::event_emit,
                 op::event_emit_to, op::window_close,
                 op::window_set_fullscreen, op::webview_create, op::updater_check,
                 op::updater_download_and_install, op::process_restart, op::opener_open_url})
    ctx.capabilities.operations.emplace(o);

  // The span is stored as given, so the table it views must outlive the context.
  ctx.assets = assets;
  return ctx;
}

}  // namespace tamsvelo
