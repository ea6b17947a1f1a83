// Linux has no per-user data protection service that every desktop offers, so the token is sealed
// with a random per-user key kept outside the roaming folder, readable by the user only.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "config/token_protection.hpp"
#include "platform/linux/files.hpp"
#include "platform/platform.hpp"

namespace tamsvelo {
namespace {
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::optional<std::filesystem::path> key_path() {
  auto dir = platform::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / build::app_id / "token.key";
}

bool read_exact(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<Key> read_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key{};
  bool ok = read_exact(fd, key.data(), key.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return key;
}

// The key appears under its name complete or not at all: it is written to a private temporary
// file and linked into place. When several processes create it at once, one link wins and the
// others read the winner's key.
Result<Key> load_or_create_key() {
  auto path = key_path();
  if (!path) return fail("설정 경로 없음");
  if (auto key = read_key(*path)) return *key;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));

  std::string tmp = path->string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(os_error_text(errno));
  Key key{};
  randombytes_buf(key.data(), key.size());
  int err = platform::write_all(fd, key.data(), key.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    sodium_memzero(key.data(), key.size());
    return fail(os_error_text(err < 0 ? EIO : err));
  }
  int linked = ::link(tmp.c_str(), path->c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  sodium_memzero(key.data(), key.size());
  if (err == EEXIST)
    if (auto existing = read_key(*path)) return *existing;
  return fail(os_error_text(err));
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace

Result<std::string> protect_token(std::string_view token) {
  if (!sodium_ready()) return fail("sodium_init failed");
  auto key = load_or_create_key();
  if (!key) return key.failure();
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), box.data(),
                        key->data());
  sodium_memzero(key->data(), key->size());
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the encoder's terminating zero
  return std::string(protected_token_prefix) + text;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected_token(stored) || !sodium_ready()) return std::nullopt;
  std::string_view b64 = stored.substr(protected_token_prefix.size());
  // Too short to hold even a nonce and a tag (an empty payload included, whose buffer would be a
  // null pointer libsodium must not get).
  if (b64.size() < sodium_base64_ENCODED_LEN(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES,
                                             sodium_base64_VARIANT_ORIGINAL) - 1)
    return std::nullopt;
  std::vector<unsigned char> box(b64.size());
  size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto path = key_path();
  if (!path) return std::nullopt;
  auto key = read_key(*path);
  if (!key) return std::nullopt;
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      box.data() + crypto_secretbox_NONCEBYTES,
                                      len - crypto_secretbox_NONCEBYTES, box.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace tamsvelo
