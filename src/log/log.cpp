#include "log/log.hpp"

#include <chrono>
#include <string>

#include "platform/platform.hpp"

namespace tamsvelo {

void append_log_line(const std::optional<std::filesystem::path>& data_dir, std::string_view message) {
  if (!data_dir) return;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;

  std::string line = "[" + std::to_string(seconds) + "] ";
  line.append(message);
  line += '\n';
  // The folder is deliberately not created: it appears with the first saved config.
  (void)platform::append_to_file(*data_dir / "tamsvelo.log", line, log_size_limit);
}

}  // namespace tamsvelo
