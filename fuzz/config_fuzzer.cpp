// config.json as the disk gives it: any bytes. Reading never fails; the result is either what the
// file says or the defaults, and it survives a save-and-read round trip of its text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A sealed token makes the reader look for the per-user key: never in the real home (a folder
  // that does not exist: no key, so every sealed token is unopenable).
  ::setenv("XDG_DATA_HOME", "/nonexistent/tamsvelo-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tamsvelo::Config config = tamsvelo::parse_config(text);
  // The layout written for a plain-token config reads back as the same config.
  if (!config.token || config.token->rfind("tamsvelo-sealed:", 0) != 0) {
    std::string written = tamsvelo::format_config(config);
    if (tamsvelo::parse_config(written) != config) std::abort();
  }
  return 0;
}
