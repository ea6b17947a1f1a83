#pragma once
// How a Windows program receives its arguments: one command line that the C runtime (and
// CommandLineToArgvW) splits again. Plain text rules, built on every platform so that their tests
// run everywhere.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tamsvelo::windows {

// One argument quoted so that the C runtime's splitting gives it back unchanged: left bare when it
// has no blank, tab, newline or quotation mark (and is not empty), else in quotation marks with
// backslashes doubled before a quotation mark (escaped) and before the closing one.
std::string quote_argument(std::string_view arg);

// The program (always quoted) and the arguments, each quoted, separated by blanks.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// The installer property that has the installed program started once the installation is done.
inline constexpr std::string_view start_program_property = "START_PROGRAM";

// The command line that installs the release package `package` over the program in `folder`:
//   "<msiexec>" /i "<package>" /passive /norestart INSTALLDIR="<folder>" START_PROGRAM=1
// The user-interface switch comes from the updater's install mode: "passive" (a progress bar and
// no questions) is the one mode there is. The installer splits its line by rules of its own
// (quotation marks group, a backslash is an ordinary character), so a path is quoted as it is; a
// path that is empty, relative-looking or holds a quotation mark or a control character (none
// that the program has does) is refused rather than escaped.
Result<std::string> installer_command_line(std::string_view msiexec, std::string_view package,
                                           std::string_view folder, std::string_view install_mode);

}  // namespace tamsvelo::windows
