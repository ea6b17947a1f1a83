/*
 * Words a failed call's code: "Access denied.\r\n" with 0x80070005 gives "Access denied.
 * (0x80070005)"; a blank message gives only "0x80070005".
 */
#include "platform/windows/error_text.hpp"

#include <cstdio>

namespace tamsvelo::windows {

std::string error_text_with_code(std::string message, std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                              message.back() == '\n'))
    message.pop_back();
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

}  // namespace tamsvelo::windows
