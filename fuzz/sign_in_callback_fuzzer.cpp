// The first bytes a browser (or anything else on the loopback port) sends to the sign-in callback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/sign_in.hpp"

namespace {
// Shaped like a real one (43 URL-safe characters); the seeds carry it.
constexpr std::string_view nonce = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto token = tamsvelo::parse_callback_token(bytes, nonce);
  if (token) {
    // Only a request that names this sign-in's callback yields a token, and the token is part of
    // its first line.
    std::string decoded = tamsvelo::utf8_lossy(bytes);
    std::string_view first_line = std::string_view(decoded).substr(0, decoded.find('\n'));
    if (first_line.find("/cb/" + std::string(nonce) + "?") == std::string_view::npos) std::abort();
    if (token->size() > first_line.size() || token->find('\n') != std::string::npos) std::abort();
  }
  (void)tamsvelo::percent_encode(bytes);
  return 0;
}
