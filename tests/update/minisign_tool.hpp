#pragma once
// Debian's minisign tool, for tests: a key pair made in the test's own folder (the secret half
// never leaves it) and signatures made with it.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace tamsvelo::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

class MinisignKey {
 public:
  // A new unencrypted key pair in `dir` (created).
  explicit MinisignKey(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null");
  }
  // The Base64 of the public-key file, the form the updater is configured with.
  std::string public_key() const { return base64(read_file(pub())); }
  std::string public_key_file() const { return read_file(pub()); }
  // The text of a signature file for `file`; `legacy` signs the file itself instead of its hash.
  std::string sign_text(const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted_comment = "tamsvelo test release") const {
    const auto sig = dir_ / (file.filename().string() + ".minisig");
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + sec().string() + "' -m '" + file.string() +
        "' -x '" + sig.string() + "' -t '" + trusted_comment + "' >/dev/null");
    return read_file(sig);
  }
  // As a release manifest carries it.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "tamsvelo test release") const {
    return base64(sign_text(file, legacy, trusted_comment));
  }

 private:
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::filesystem::path dir_;
};

}  // namespace tamsvelo::testing
