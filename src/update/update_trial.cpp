#include "update/update_trial.hpp"

#include <string>

#include "platform/platform.hpp"

namespace tamsvelo {
namespace fs = std::filesystem;

namespace {

fs::path retired_program_path(const fs::path& executable) {
  return executable.parent_path() / ("." + executable.filename().string() + ".retired");
}

}  // namespace

fs::path previous_program_path(const fs::path& executable) {
  return executable.parent_path() / ("." + executable.filename().string() + ".previous");
}

#if !defined(_WIN32)
Status watch_update_trial(const fs::path& executable, std::chrono::seconds limit) {
  return platform::watch_program_trial(executable, previous_program_path(executable), limit);
}
#endif

bool report_in(const fs::path& executable) {
  std::error_code ec;
  const fs::path retired = retired_program_path(executable);
  // Left by an earlier trial whose old program still ran when it was claimed (Windows keeps a
  // running program's file).
  fs::remove(retired, ec);
  fs::rename(previous_program_path(executable), retired, ec);
  if (ec) return false;
  fs::remove(retired, ec);
  return true;
}

}  // namespace tamsvelo
