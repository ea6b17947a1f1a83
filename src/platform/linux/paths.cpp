#include "platform/platform.hpp"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tamsvelo::platform {
namespace {
// An empty HOME counts as unset and falls to the password database entry.
std::optional<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

// Resolves per-user folders from an XDG variable when it holds an absolute path, else from the
// home folder plus a fallback.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  // XDG says relative values are invalid and must be ignored.
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  // A relative value such as "cfg" lands here: with HOME=/home/u and fallback ".config", the
  // result is /home/u/.config.
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}
}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> local_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so a truncated name still
  // ends.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace tamsvelo::platform
