#pragma once
// Minisign signatures checked with libsodium: Ed25519 over the file itself (legacy "Ed") or over
// its BLAKE2b-512 hash ("ED"), the key id matched against the public key, and the trusted
// comment's global signature checked too, so neither the comment nor the signature line can be
// swapped.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The public key from the Base64 of a minisign public-key file ("untrusted comment: …" line, then
// the Base64 key line), or from the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// Checks `data` against `signature`: the Base64 of a minisign signature file (as release
// manifests carry it) or the file's own text. Answers the trusted comment, which the signature
// covers; a failure says what did not match.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key);
// The same for the contents of `file`, read piece by piece (a legacy signature, which covers the
// bytes themselves, reads the whole file into memory: the caller bounds its size).
Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                                         const MinisignPublicKey& key);

// A key id as minisign prints it (16 upper-case hex digits, most significant byte first).
std::string minisign_key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace tamsvelo
