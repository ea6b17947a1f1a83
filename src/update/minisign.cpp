/*
 * Parses minisign public keys and signature files and checks data or a file against them with
 * libsodium's Ed25519 verification. A key or signature may arrive as the file's text or as the
 * Base64 of that text; file_text and lines_of turn either form into lines. parse_signature checks
 * the shape and the key id. finish_verification then checks the file signature over the data, or
 * over its BLAKE2b-512 hash for prehashed signatures, and the global signature over file signature
 * plus trusted comment, and returns the trusted comment. verify_minisign and verify_minisign_file
 * share these steps and differ only in how the bytes are obtained.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <fstream>
#include <optional>
#include <vector>

namespace tamsvelo {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once; a failure is remembered and every later call
  // returns false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Up to three bytes per four characters, plus slack. The whole input must decode, so stray
  // characters or trailing whitespace fail, which is why callers trim first.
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
  // Trailing CR, LF, space and tab are removed, but only space and tab at the front.
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  // Splits on LF and drops one CR before each break. "a\r\nb\n" gives ["a", "b"]: a final LF adds
  // no empty line, and empty text gives no lines.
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
  // Text that begins with the untrusted-comment prefix after trimming is used as is; anything else
  // must be Base64 of the whole file.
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
  // A bare key line decodes to exactly 42 bytes: the two algorithm bytes, the 8-byte id and the
  // 32-byte key. Anything else is read as a key file whose second line holds the key.
  if (auto decoded = from_base64(key_line); !decoded || decoded->size() != 42) {
    auto file = file_text(base64_file);
    if (!file) return fail(bad);
    text = std::move(*file);
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix) return fail(bad);
    key_line = trim(lines[1]);
  }
  auto raw = from_base64(key_line);
  // Only the "Ed" algorithm is accepted, whichever form the key came in.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(bad);
  MinisignPublicKey key;
  // Bytes 2..9 are the id and bytes 10..41 are the key.
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

namespace {

// A signature file taken apart, its trusted comment not yet checked.
struct ParsedSignature {
  bool prehashed = false;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, crypto_sign_BYTES> global{};
  std::string trusted_comment;
};

Result<ParsedSignature> parse_signature(std::string_view signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("sodium_init failed");
  const std::string malformed = "서명 형식이 올바르지 않습니다";
  auto text = file_text(signature);
  if (!text) return fail(malformed);
  auto lines = lines_of(*text);
  // Four lines are required: untrusted comment, signature, trusted comment and global signature.
  // Lines after them are ignored.
  if (lines.size() < 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return fail(malformed);

  auto sig = from_base64(trim(lines[1]));
  // 2 algorithm bytes + 8 id bytes + 64 signature bytes = 74.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail(malformed);
  ParsedSignature parsed;
  // "ED" marks a signature over the hash and "Ed" one over the data itself; every other pair is
  // refused.
  parsed.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!parsed.prehashed && !legacy) return fail("지원하지 않는 서명 방식입니다");
  std::array<unsigned char, 8> id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
  // A key mismatch is reported, with both ids in minisign's printed form, before any cryptographic
  // check.
  if (id != key.key_id)
    return fail("다른 키로 만든 서명입니다 (서명 키 " + minisign_key_id_text(id) + ", 신뢰하는 키 " +
                minisign_key_id_text(key.key_id) + ")");
  std::copy(sig->begin() + 10, sig->end(), parsed.signature.begin());

  auto global = from_base64(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return fail(malformed);
  std::copy(global->begin(), global->end(), parsed.global.begin());
  // Everything after the prefix is kept untrimmed, because the global signature covers exactly
  // these bytes.
  parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  return parsed;
}

// `signed_bytes` is the file itself (legacy) or its BLAKE2b-512 hash (prehashed).
Result<std::string> finish_verification(const ParsedSignature& parsed, const unsigned char* signed_bytes,
                                        std::size_t size, const MinisignPublicKey& key) {
  // The file signature is checked first and the global signature second. A failure of either
  // returns its own message.
  if (crypto_sign_verify_detached(parsed.signature.data(), signed_bytes, size, key.key.data()) != 0)
    return fail("파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)");
  // The global signature covers the file signature and the trusted comment together.
  std::vector<unsigned char> covered(parsed.signature.begin(), parsed.signature.end());
  covered.insert(covered.end(), parsed.trusted_comment.begin(), parsed.trusted_comment.end());
  if (crypto_sign_verify_detached(parsed.global.data(), covered.data(), covered.size(), key.key.data()) != 0)
    return fail("신뢰 주석의 서명이 맞지 않습니다");
  return parsed.trusted_comment;
}

}  // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key) {
  auto parsed = parse_signature(signature, key);
  if (!parsed) return parsed.failure();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Legacy signatures cover the data; prehashed ones cover its unkeyed 64-byte BLAKE2b hash.
  if (!parsed->prehashed) return finish_verification(*parsed, bytes, data.size(), key);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return finish_verification(*parsed, hash.data(), hash.size(), key);
}

Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                                         const MinisignPublicKey& key) {
  // The signature is parsed before the file is opened, so a malformed or foreign signature fails
  // without any reading.
  auto parsed = parse_signature(signature, key);
  if (!parsed) return parsed.failure();
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("서명할 파일을 읽을 수 없습니다: " + file.string());
  std::vector<char> chunk(64 * 1024);
  if (!parsed->prehashed) {
    // A legacy signature covers the bytes themselves: the whole file, as the caller bounded it.
    std::string data;
    // The last, partial read sets fail but still has gcount() above zero, so it is appended. The
    // loop stops at the first read that returns nothing.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // bad() separates a read error from the normal fail and eof that end the loop.
    if (in.bad()) return fail("서명할 파일을 읽을 수 없습니다: " + file.string());
    return finish_verification(*parsed, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
  }
  crypto_generichash_state state;
  // Hashing the 64 KiB chunks as they come gives the same digest as verify_minisign's one-shot
  // hash, so both paths accept the same signatures.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                              static_cast<unsigned long long>(in.gcount()));
  if (in.bad()) return fail("서명할 파일을 읽을 수 없습니다: " + file.string());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return finish_verification(*parsed, hash.data(), hash.size(), key);
}

}  // namespace tamsvelo
