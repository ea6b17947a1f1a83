#include <windows.h>
#include <wincrypt.h>
// wincrypt.h's names for its own structures collide with OpenSSL's.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include "programs/windows-host/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tamsvelo::windows {

int add_system_root_certificates(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) return 0;
  // The system store "ROOT" joins the user's and the machine's trusted roots.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return 0;
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot read is not trusted by it either
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();  // duplicates leave an error behind that is no failure
  CertCloseStore(roots, 0);
  return added;
}

}  // namespace tamsvelo::windows
