#pragma once
// The installed program's trial. An installation keeps the program it replaces beside it, under
// previous_program_path, until the new program has started and reported in:
//
// - Reporting in: the new program, once its start-up has run to the end (settings read, shared
//   state built, relay client started), calls report_in. It claims the kept file by renaming it
//   away and removes it; from then on the new program is the program.
// - Putting back: right after the installation a watcher of its own (platform::watch_program_trial)
//   waits up to report_in_limit for that, whatever becomes of the process that installed. When
//   the kept file is still there by then (the new program crashed, hung or never started), it
//   renames the kept file back over the executable and starts the restored program.
//
// Both sides claim the kept file with one rename, so exactly one of them wins.
#include <chrono>
#include <filesystem>

#include "core/result.hpp"

namespace tamsvelo {

inline constexpr std::chrono::seconds report_in_limit{90};

// "<folder>/.<name>.previous" beside `executable`.
std::filesystem::path previous_program_path(const std::filesystem::path& executable);

// How the name of a package downloaded beside `executable` begins: ".<name>.download-" (a random
// suffix follows).
std::filesystem::path staged_package_prefix(const std::filesystem::path& executable);

#if !defined(_WIN32)
// Starts the watcher of the program just installed at `executable`. (On Windows the installer
// replaces the program and keeps nothing beside it.)
Status watch_update_trial(const std::filesystem::path& executable,
                          std::chrono::seconds limit = report_in_limit);
#endif

// The new program reports in: claims and removes the kept previous program beside `executable`.
// True when there was one (this start ended a trial). On Windows it removes the packages that
// installations left beside `executable` instead.
bool report_in(const std::filesystem::path& executable);

}  // namespace tamsvelo
