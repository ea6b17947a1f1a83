#include "platform/windows/command_line.hpp"

namespace tamsvelo::windows {

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  // The program name is split by other rules (up to the next quotation mark, no escapes); a path
  // cannot contain a quotation mark, so plain quotes around it are always right.
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    out += ' ';
    out += quote_argument(a);
  }
  return out;
}

}  // namespace tamsvelo::windows
