// The token sealed with the system's per-user data protection (DPAPI): only the same user on the
// same machine can open it, and no key of ours is kept anywhere.
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "config/token_protection.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace {

// Binds a sealed token to this program: another program of the same user that unseals blobs
// without entropy cannot open it by accident.
constexpr char entropy_text[] = "tamsvelo token v1";

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string base64_encode(const BYTE* data, DWORD size) {
  if (size == 0) return {};
  DWORD n = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(data, size, flags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, size, flags, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

std::optional<std::vector<BYTE>> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only the plain alphabet: the decoder would otherwise skip white space and headers silently.
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return std::nullopt;
  DWORD n = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n,
                            nullptr, nullptr))
    return std::nullopt;
  std::vector<BYTE> out(n);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &n,
                            nullptr, nullptr))
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> protect_token(std::string_view token) {
  DATA_BLOB in = blob_of(token);
  DATA_BLOB entropy = blob_of(std::string_view(entropy_text, sizeof entropy_text - 1));
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Tamsvelo", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(windows::last_error_text());
  std::string text = base64_encode(out.pbData, out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  if (text.empty()) return fail(windows::last_error_text());
  return std::string(protected_token_prefix) + text;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected_token(stored)) return std::nullopt;
  auto sealed = base64_decode(stored.substr(protected_token_prefix.size()));
  if (!sealed || sealed->empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), sealed->data()};
  DATA_BLOB entropy = blob_of(std::string_view(entropy_text, sizeof entropy_text - 1));
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string token(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return token;
}

}  // namespace tamsvelo
