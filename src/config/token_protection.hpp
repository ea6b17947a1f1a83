#pragma once
// The stored token's form. Sealing and opening it is the platform's (protect_token and
// unprotect_token in platform/platform.hpp).
#include <string_view>

namespace tamsvelo {

// Stored forms start with this marker; anything else in the file is a plain token.
inline constexpr std::string_view protected_token_prefix = "tamsvelo-sealed:v1:";

inline bool is_protected_token(std::string_view text) {
  return text.substr(0, protected_token_prefix.size()) == protected_token_prefix;
}

}  // namespace tamsvelo
