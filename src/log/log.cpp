#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tamsvelo {

void append_log_line(const std::optional<std::filesystem::path>& data_dir, std::string_view message) {
  if (!data_dir) return;
  const std::string path = (*data_dir / "tamsvelo.log").string();

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > log_size_limit) ::unlink(path.c_str());

  // The folder is deliberately not created: it appears with the first saved config.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;

  std::string line = "[" + std::to_string(seconds) + "] ";
  line.append(message);
  line += '\n';
  // One write of the whole line: O_APPEND makes it atomic with respect to other writers.
  [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tamsvelo
