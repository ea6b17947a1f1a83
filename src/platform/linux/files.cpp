#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace tamsvelo {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

namespace platform {

int write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    ssize_t w = ::write(fd, bytes + written, size - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return -1;
    written += static_cast<std::size_t>(w);
  }
  return 0;
}

Status replace_file(const std::filesystem::path& file, std::string_view contents) {
  // Write a sibling file and rename it over the target, so a crash or a full disk part-way never
  // leaves a truncated file.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());  // a leftover of an interrupted save
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  if (int err = write_all(fd, contents.data(), contents.size()); err != 0) {
    std::string text = err < 0 ? "failed to write whole buffer" : os_error_text(err);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(text);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

bool append_to_file(const std::filesystem::path& file, std::string_view text, long long size_limit) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > size_limit) ::unlink(file.c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write of the whole text: O_APPEND makes it atomic with respect to other writers.
  ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
  return w == static_cast<ssize_t>(text.size());
}

}  // namespace platform
}  // namespace tamsvelo
