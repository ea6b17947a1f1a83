/*
 * Builds client TLS contexts with TLS 1.2 as the minimum, fixed cipher suites, a preferred
 * key-exchange group list that falls back to a classic one, the system trust store and peer
 * verification. The group list that was accepted is stored on the context itself, so
 * configured_tls_groups can read it back later. default_client_tls_context makes one such context
 * per process and hands the same one to every caller.
 */
#include "core/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <stdexcept>

namespace tamsvelo {
namespace ssl = boost::asio::ssl;

namespace {
// Takes the oldest queued error and clears the rest, so a later failure's text is not mixed with
// stale entries; with nothing queued only the label is returned.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Remembered per context so tests and logs can tell which list OpenSSL accepted.
int groups_index() {
  // Allocated once per process; the free callback deletes the stored string when its context is
  // freed, so the context owns it.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}
}  // namespace

Result<std::shared_ptr<ssl::context>> make_client_tls_context() {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(std::string("TLS context: ") + e.what());
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(openssl_error("TLS minimum version"));
  if (SSL_CTX_set_ciphersuites(ctx, tls13_ciphersuites) != 1)
    return fail(openssl_error("TLS 1.3 cipher suites"));
  if (SSL_CTX_set_cipher_list(ctx, tls12_cipher_list) != 1)
    return fail(openssl_error("TLS 1.2 cipher suites"));

  const char* groups = tls_groups_preferred;
  // A refused preferred list leaves errors queued; clearing them makes a classic-list failure
  // report its own cause.
  if (SSL_CTX_set1_groups_list(ctx, groups) != 1) {
    ERR_clear_error();
    groups = tls_groups_classic;
    if (SSL_CTX_set1_groups_list(ctx, groups) != 1) return fail(openssl_error("TLS groups"));
  }
  // Ownership of the string passes to the context, released by the callback above.
  SSL_CTX_set_ex_data(ctx, groups_index(), new std::string(groups));

  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return fail("TLS trust store: " + ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("TLS verify mode: " + ec.message());
  return context;
}

std::shared_ptr<ssl::context> default_client_tls_context() {
  // OpenSSL registers its clean-up at exit when it initialises. Initialised before `shared` below
  // exists, that clean-up runs after the context is freed, not before (which leaked what freeing
  // the context set up again).
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl_ready;
  static std::once_flag once;
  static std::shared_ptr<ssl::context> shared;
  // If creation throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    auto made = make_client_tls_context();
    if (!made) throw std::runtime_error(made.error());
    shared = std::move(made).value();
  });
  return shared;
}

std::string configured_tls_groups(const ssl::context& context) {
  auto* s = static_cast<std::string*>(
      SSL_CTX_get_ex_data(const_cast<ssl::context&>(context).native_handle(), groups_index()));
  // Empty for a context that was not built by make_client_tls_context.
  return s ? *s : std::string();
}

}  // namespace tamsvelo
