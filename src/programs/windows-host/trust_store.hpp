#pragma once
// The certificates Windows trusts, for OpenSSL: its own default trust folder does not exist on a
// Windows installation, so without them no TLS server could be verified.
#include <openssl/ssl.h>

namespace tamsvelo::windows {

// Adds the current user's and the machine's trusted root certificates to `context`'s store.
// Answers how many were added.
int add_system_root_certificates(SSL_CTX* context);

}  // namespace tamsvelo::windows
