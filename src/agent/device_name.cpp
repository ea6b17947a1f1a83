#include "agent/device_name.hpp"

#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {
const char* usable_env(const char* name) {
  const char* v = std::getenv(name);
  return v && valid_utf8(v) ? v : nullptr;
}
}  // namespace

std::string local_device_name() {
  if (const char* v = usable_env("COMPUTERNAME")) return v;
  if (const char* v = usable_env("HOSTNAME")) return v;
  // HOSTNAME is a shell variable that programs rarely inherit: ask the system before giving up.
  if (auto name = platform::host_name(); name && valid_utf8(*name)) return *name;
  return "내 PC";
}

}  // namespace tamsvelo
