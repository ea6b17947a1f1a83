// Files on Windows: a sibling file flushed and moved over the target for whole replacements, and
// FILE_APPEND_DATA appends under a process-wide lock for the log.
#include "platform/windows/files.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {

std::string os_error_text(int error_number) {
  std::string message = windows::system_message(static_cast<std::uint32_t>(error_number));
  while (!message.empty() && (message.back() == ' ' || message.back() == '\r' || message.back() == '\n' ||
                              message.back() == '\t'))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(error_number) + ")";
}

namespace platform {
namespace fs = std::filesystem;

int write_all(HANDLE file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file, bytes + written, chunk, &done, nullptr)) return static_cast<int>(GetLastError());
    if (done == 0) return -1;
    written += done;
  }
  return 0;
}

Status replace_file(const fs::path& file, std::string_view contents) {
  fs::path tmp = file;
  tmp += ".tmp";
  // A leftover of an interrupted save is overwritten (CREATE_ALWAYS). The new file gets the
  // default security of the folder: the user's profile folders are private to the user.
  Handle out(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return fail(os_error_text(static_cast<int>(GetLastError())));
  if (int err = write_all(out.get(), contents.data(), contents.size()); err != 0) {
    out.reset();
    DeleteFileW(tmp.c_str());
    return fail(err < 0 ? std::string("failed to write whole buffer") : os_error_text(err));
  }
  if (!FlushFileBuffers(out.get())) {
    int err = static_cast<int>(GetLastError());
    out.reset();
    DeleteFileW(tmp.c_str());
    return fail(os_error_text(err));
  }
  out.reset();
  if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int err = static_cast<int>(GetLastError());
    DeleteFileW(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

bool append_to_file(const fs::path& file, std::string_view text, long long size_limit) {
  // Windows makes one write to an append-only handle atomic, but Wine places such a write at the end
  // it saw a moment before: two threads' lines then overwrite each other. Serialising the whole
  // check-delete-open-write-close keeps lines whole everywhere (the log has one writing process).
  static std::mutex appending;
  std::lock_guard lock(appending);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &info)) {
    const long long size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > size_limit) DeleteFileW(file.c_str());
  }
  // Other processes (a second instance, the keyboard-hook helper) may append at the same time.
  Handle out(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return false;
  DWORD done = 0;
  return WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
         done == text.size();
}

}  // namespace platform
}  // namespace tamsvelo
