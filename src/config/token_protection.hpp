#pragma once
// Per-user protection of the stored token: only the same user on the same machine can turn the
// stored form back into the token.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

// Stored forms start with this marker; anything else in the file is a plain token.
inline constexpr std::string_view protected_token_prefix = "tamsvelo-sealed:v1:";

inline bool is_protected_token(std::string_view text) {
  return text.substr(0, protected_token_prefix.size()) == protected_token_prefix;
}

Result<std::string> protect_token(std::string_view token);
// None when the stored form cannot be opened (other user, other machine, tampered).
std::optional<std::string> unprotect_token(std::string_view stored);

}  // namespace tamsvelo
