// Per-user folders from the environment the user's session sets (APPDATA, LOCALAPPDATA), else from
// the shell's known folders.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n == 0 || n >= std::size(buffer)) return std::nullopt;
  std::filesystem::path p(std::wstring(buffer, n));
  // A relative value would put the user's data wherever the program happens to be started.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path && *path) out = std::filesystem::path(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
  if (auto p = absolute_env(L"APPDATA")) return p;
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_data_dir() {
  if (auto p = absolute_env(L"LOCALAPPDATA")) return p;
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::string> host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!GetComputerNameW(name, &size) || size == 0) return std::nullopt;
  return windows::narrow(std::wstring_view(name, size));
}

}  // namespace tamsvelo::platform
