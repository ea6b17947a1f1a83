// Start at logon through the per-user Run key, the URL opener through the shell, restart, and the
// single-instance named pipe.
#include "platform/windows/desktop.hpp"

#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <memory>
#include <vector>

#include "core/opener_scope.hpp"
#include "build_settings.hpp"
#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/files.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace windows {
namespace {

std::vector<BYTE> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  platform::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

}  // namespace

std::string current_user_sid() {
  std::vector<BYTE> user = token_user(GetCurrentProcess());
  if (user.empty()) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

bool pipe_server_is_current_user(void* pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  platform::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  std::vector<BYTE> theirs = token_user(process.get());
  std::vector<BYTE> ours = token_user(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

}  // namespace windows

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> self_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

Status spawn_detached(const fs::path& exe, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::wstring line = windows::widen(windows::command_line(windows::narrow(exe.native()), rest));
  std::wstring dir = windows::widen(cwd);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles: the program's own sockets and files must not outlive it.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
    // A working folder that has gone must not keep the program from starting again.
    if (dir.empty() || GetLastError() != ERROR_DIRECTORY)
      return fail(os_error_text(static_cast<int>(GetLastError())));
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup, &info))
      return fail(os_error_text(static_cast<int>(GetLastError())));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Status set_autostart_entry(bool enabled, const fs::path& exe) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, windows::autostart_key, 0, nullptr, 0,
                               KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(os_error_text(rc));
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> owned(key, RegCloseKey);
  if (!enabled) {
    rc = RegDeleteValueW(key, windows::autostart_value);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(os_error_text(rc));
    return {};
  }
  std::wstring value = L"\"" + exe.native() + L"\" --minimized";
  rc = RegSetValueExW(key, windows::autostart_value, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(os_error_text(rc));
  return {};
}

Result<bool> autostart_entry_enabled() {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, windows::autostart_key, windows::autostart_value,
                            RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
  return fail(os_error_text(rc));
}

Status open_url_with_desktop(std::string_view url) {
  if (!opener_allows(url)) return fail("열 수 없는 주소입니다: " + std::string(url));
  // The shell may hand the URL to handlers that need COM on the calling thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring file = windows::widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ShellExecuteExW(&info);
  DWORD error = ok ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) return fail("ShellExecuteExW: " + os_error_text(static_cast<int>(error)));
  return {};
}

// The address is handed to the shell directly, with no command line of a child of ours to carry it.
Status open_url_privately(std::string_view url) { return open_url_with_desktop(url); }

std::optional<fs::path> instance_socket_path() {
  // Pipe names are one namespace for every session: the user's SID keeps users apart, and a
  // client checks who serves the pipe before it hands anything over.
  std::string sid = windows::current_user_sid();
  if (sid.empty()) return std::nullopt;
  return fs::path(windows::widen("\\\\.\\pipe\\" + std::string(build::app_id) + "-" + sid));
}

bool hand_over_to_running_instance(const fs::path& socket, const std::string& message) {
  Handle pipe(CreateFileW(socket.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe && GetLastError() == ERROR_PIPE_BUSY) {
    // Another start is being served this moment: wait for the instance to take the next one.
    if (WaitNamedPipeW(socket.c_str(), 10000))
      pipe.reset(CreateFileW(socket.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  }
  if (!pipe) return false;
  // A pipe of that name served by another user's process is not our instance; the arguments
  // (and a sign-in callback among them) must not go there.
  if (!windows::pipe_server_is_current_user(pipe.get())) return false;
  (void)write_all(pipe.get(), message.data(), message.size());
  // The acknowledgement is awaited for a while, without blocking on an instance that hangs.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while (GetTickCount64() < deadline) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      char ack[8];
      DWORD got = 0;
      (void)ReadFile(pipe.get(), ack, sizeof ack, &got, nullptr);
      break;
    }
    Sleep(10);
  }
  // An instance that accepted the connection is running, even when it was too slow to answer.
  return true;
}

}  // namespace platform
}  // namespace tamsvelo
