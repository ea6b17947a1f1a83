#pragma once
// The TLS settings every client of the program uses (service API, relay WebSocket, updater
// downloads): modern AEAD suites only, our key-exchange preference, and peer verification against
// the system's trust store. Host-name checks are per connection (see HttpClient).
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tamsvelo {

// TLS 1.3 suites then TLS 1.2 ECDHE suites, most preferred first (OpenSSL names).
inline constexpr const char* tls13_ciphersuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* tls12_cipher_list =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// The post-quantum hybrid first; OpenSSL builds without it (3.0..3.4) get the classic list.
inline constexpr const char* tls_groups_preferred = "X25519MLKEM768:secp384r1:X25519:prime256v1";
inline constexpr const char* tls_groups_classic = "secp384r1:X25519:prime256v1";

// A fresh client context with the settings above and the default verify paths. Fails with a text
// when OpenSSL refuses a setting.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// The process-wide client context, made on first use and shared by every TLS client. Start-up
// calls it first so a failure is fatal there rather than inside a request; throws
// std::runtime_error when it cannot be made.
std::shared_ptr<boost::asio::ssl::context> default_client_tls_context();

// The key-exchange groups a context was configured with (for diagnostics and tests).
std::string configured_tls_groups(const boost::asio::ssl::context& context);

}  // namespace tamsvelo
