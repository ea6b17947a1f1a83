#include "platform/windows/output_names.hpp"

#include "core/utf8.hpp"

namespace tamsvelo::windows {

std::string monitor_name(std::string_view device_name) {
  size_t start = device_name.find_first_not_of("\\.");
  std::string_view rest = start == std::string_view::npos ? std::string_view{} : device_name.substr(start);
  static constexpr std::string_view display = "DISPLAY";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = rest.find(display, pos);
    if (hit == std::string_view::npos) break;
    out.append(rest.substr(pos, hit - pos));
    out += "모니터 ";
    pos = hit + display.size();
  }
  out.append(rest.substr(pos));
  return out;
}

std::string wide_name_to_string(const char16_t* units, std::size_t capacity) {
  size_t n = 0;
  while (n < capacity && units[n] != 0) ++n;
  std::string out;
  auto put = [&out](char32_t cp) { append_utf8(out, cp); };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace tamsvelo::windows
