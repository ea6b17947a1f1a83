#include "update/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

namespace tamsvelo {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// The text of a minisign file given either as is or as the Base64 of it.
std::optional<std::string> file_text(std::string_view given) {
  given = trim(given);
  if (given.substr(0, untrusted_prefix.size()) == untrusted_prefix) return std::string(given);
  auto bytes = from_base64(given);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string minisign_key_id_text(const std::array<unsigned char, 8>& id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Stored little-endian; minisign prints it as a number, so without leading zeros.
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const std::string bad = "업데이트 공개 키가 올바르지 않습니다";
  std::string_view key_line = trim(base64_file);
  std::string text;
  if (auto decoded = from_base64(key_line); !decoded || decoded->size() != 42) {
    auto file = file_text(base64_file);
    if (!file) return fail(bad);
    text = std::move(*file);
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix) return fail(bad);
    key_line = trim(lines[1]);
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(bad);
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("sodium_init failed");
  const std::string malformed = "서명 형식이 올바르지 않습니다";
  auto text = file_text(signature);
  if (!text) return fail(malformed);
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return fail(malformed);

  auto sig = from_base64(trim(lines[1]));
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail(malformed);
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("지원하지 않는 서명 방식입니다");
  std::array<unsigned char, 8> id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
  if (id != key.key_id)
    return fail("다른 키로 만든 서명입니다 (서명 키 " + minisign_key_id_text(id) + ", 신뢰하는 키 " +
                minisign_key_id_text(key.key_id) + ")");
  const unsigned char* signature_bytes = sig->data() + 10;

  bool good = false;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    good = crypto_sign_verify_detached(signature_bytes, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), key.key.data()) == 0;
  }
  if (!good) return fail("파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)");

  // The global signature covers the file signature and the trusted comment together.
  auto global = from_base64(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return fail(malformed);
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  std::vector<unsigned char> covered(signature_bytes, signature_bytes + crypto_sign_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0)
    return fail("신뢰 주석의 서명이 맞지 않습니다");
  return {};
}

}  // namespace tamsvelo
