#pragma once
// How a Windows program receives its arguments: one command line that the C runtime (and
// CommandLineToArgvW) splits again. Plain text rules, built on every platform so that their tests
// run everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace tamsvelo::windows {

// One argument quoted so that the C runtime's splitting gives it back unchanged: left bare when it
// has no blank, tab, newline or quotation mark (and is not empty), else in quotation marks with
// backslashes doubled before a quotation mark (escaped) and before the closing one.
std::string quote_argument(std::string_view arg);

// The program (always quoted) and the arguments, each quoted, separated by blanks.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace tamsvelo::windows
