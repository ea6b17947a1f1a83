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

namespace {

// A full path of a drive or share (`C:\...`, `\\server\...`) with nothing the installer's
// splitting could take for the end of the value.
bool plain_full_path(std::string_view path) {
  for (char c : path)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  return drive || path.starts_with("\\\\");
}

}  // namespace

Result<std::string> installer_command_line(std::string_view msiexec, std::string_view package,
                                           std::string_view folder, std::string_view install_mode) {
  if (install_mode != "passive") return fail("알 수 없는 설치 방식입니다: " + std::string(install_mode));
  for (std::string_view path : {msiexec, package, folder})
    if (!plain_full_path(path)) return fail("설치 관리자에 넘길 수 없는 경로입니다: " + std::string(path));
  std::string out = "\"" + std::string(msiexec) + "\" /i \"" + std::string(package) + "\" /passive /norestart";
  out += " INSTALLDIR=\"" + std::string(folder) + "\" ";
  out += start_program_property;
  out += "=1";
  return out;
}

}  // namespace tamsvelo::windows
