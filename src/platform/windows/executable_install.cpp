// Installing a new program file on Windows. A running executable cannot be overwritten or deleted,
// but it can be renamed: the old file is moved aside to its kept name, the new one moved into its
// place.
#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/windows/files.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo::platform {
namespace fs = std::filesystem;

Status install_executable(const fs::path& staged, const fs::path& target, const fs::path& previous) {
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(os_error_text(static_cast<int>(GetLastError())));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("실행 파일이 일반 파일이 아닙니다: " + windows::narrow(target.native()));
  {
    Handle file(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(os_error_text(static_cast<int>(GetLastError())));
    if (!FlushFileBuffers(file.get())) return fail(os_error_text(static_cast<int>(GetLastError())));
  }
  // A leftover of an earlier installation; still in use when that program has not ended yet.
  DeleteFileW(previous.c_str());
  if (!MoveFileExW(target.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(os_error_text(static_cast<int>(GetLastError())));
  if (!MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int error = static_cast<int>(GetLastError());
    // Put the old program back so that the next start finds one.
    MoveFileExW(previous.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return fail(os_error_text(error));
  }
  return {};
}

}  // namespace tamsvelo::platform

namespace tamsvelo::platform {

// Not here: the kept program stays until the new one claims it.
Status watch_program_trial(const fs::path&, const fs::path&, std::chrono::seconds) { return {}; }

}  // namespace tamsvelo::platform
