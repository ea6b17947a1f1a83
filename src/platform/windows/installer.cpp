// Installing a release on Windows: the package is an installer (msiexec), which replaces the
// program's files. It is started at once, so that a failure to start it is still the update's
// failure, but held suspended until the program has ended: then nothing of this process (its
// executable, its keyboard-hook process) holds a file the installer must replace.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/files.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo::platform {
namespace fs = std::filesystem;

namespace {

class SuspendedInstaller final : public HeldInstaller {
 public:
  SuspendedInstaller(Handle process, Handle thread) : process_(std::move(process)), thread_(std::move(thread)) {}
  ~SuspendedInstaller() override {
    // Not let go: a suspended process must not outlive the update that started it.
    if (thread_) TerminateProcess(process_.get(), 1);
  }
  void release() override {
    if (!thread_) return;
    ResumeThread(thread_.get());
    thread_.reset();
  }

 private:
  Handle process_;
  Handle thread_;
};

}  // namespace

Result<std::unique_ptr<HeldInstaller>> hold_installer(const fs::path& package, const fs::path& folder,
                                                      std::string_view install_mode) {
  // The system's own msiexec, by its full path: never one found along a search path.
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail(os_error_text(static_cast<int>(GetLastError())));
  const std::wstring msiexec = std::wstring(system_dir, length) + L"\\msiexec.exe";
  auto line = windows::installer_command_line(windows::narrow(msiexec), windows::narrow(package.native()),
                                              windows::narrow(folder.native()), install_mode);
  if (!line) return line.failure();
  std::wstring wide_line = windows::widen(*line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles (the program's sockets and files end with it) and the system folder as
  // its working folder, so that it keeps no hold on the folder it installs into.
  if (!CreateProcessW(msiexec.c_str(), wide_line.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, system_dir,
                      &startup, &info))
    return fail("설치 관리자를 시작할 수 없습니다: " + os_error_text(static_cast<int>(GetLastError())));
  return std::unique_ptr<HeldInstaller>(
      std::make_unique<SuspendedInstaller>(Handle(info.hProcess), Handle(info.hThread)));
}

}  // namespace tamsvelo::platform
