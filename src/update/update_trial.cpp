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

fs::path staged_package_prefix(const fs::path& executable) {
  fs::path prefix(".");
  prefix += executable.filename();
  prefix += ".download-";
  return prefix;
}

#if !defined(_WIN32)
Status watch_update_trial(const fs::path& executable, std::chrono::seconds limit) {
  return platform::watch_program_trial(executable, previous_program_path(executable), limit);
}
#endif

bool report_in(const fs::path& executable) {
  std::error_code ec;
#if defined(_WIN32)
  // The package an installation ran from stays beside the program (the installer reads it after
  // the program has ended). A package still being written or read is open, and Windows refuses
  // to remove it; it goes at a later start.
  const fs::path::string_type package_prefix = staged_package_prefix(executable).native();
  for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().native().starts_with(package_prefix)) fs::remove(it->path(), ignored);
  }
  ec.clear();
#endif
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
