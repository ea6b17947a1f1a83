// Installing a new program file on Windows. A running executable cannot be overwritten or deleted,
// but it can be renamed: the new file is written beside it, the old one moved aside, the new one
// moved into its place. The old file is removed when no process runs it any more.
#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/windows/files.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo::platform {
namespace fs = std::filesystem;

Status install_executable(std::string_view program, const fs::path& target) {
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(os_error_text(static_cast<int>(GetLastError())));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("실행 파일이 일반 파일이 아닙니다: " + windows::narrow(target.native()));

  fs::path temp = target.parent_path() / (L"." + target.filename().native() + L".update");
  fs::path old = target.parent_path() / (L"." + target.filename().native() + L".old");
  auto give_up = [&](int error) {
    DeleteFileW(temp.c_str());
    return fail(error > 0 ? os_error_text(error) : std::string("write made no progress"));
  };
  {
    Handle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return fail(os_error_text(static_cast<int>(GetLastError())));
    if (int error = write_all(out.get(), program.data(), program.size()); error != 0) {
      out.reset();
      return give_up(error);
    }
    if (!FlushFileBuffers(out.get())) {
      int error = static_cast<int>(GetLastError());
      out.reset();
      return give_up(error);
    }
  }
  // A leftover of the previous update; still in use when that program has not ended yet.
  DeleteFileW(old.c_str());
  const bool moved_aside = MoveFileExW(target.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int error = static_cast<int>(GetLastError());
    // Put the old program back so that the next start finds one.
    if (moved_aside) MoveFileExW(old.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return give_up(error);
  }
  if (moved_aside) DeleteFileW(old.c_str());
  return {};
}

}  // namespace tamsvelo::platform
