// Makes the current user trust the PEM certificate in a file as a root, the way a user trusts a
// private certificate authority (certutil -user -addstore Root).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Reads the whole file named on the command line, decodes its base64 PEM body to DER, and adds the
// certificate to the current user's Root system store, replacing any copy already there. It exits
// with 2 for a wrong argument count, with 1 for an unreadable certificate or any failed crypto
// call, and with 0 on success.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: windows_trust_root <certificate.pem>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  // The first call passes no buffer, so it only reports the decoded length in size. A file that is
  // empty or could not be opened is rejected before that call.
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                           nullptr, &size, nullptr, nullptr)) {
    std::fputs("not a PEM certificate\n", stderr);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (!cert) {
    std::fprintf(stderr, "CertCreateCertificateContext: %lu\n", GetLastError());
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "CertOpenStore: %lu\n", GetLastError());
    CertFreeCertificateContext(cert);
    return 1;
  }
  // Replacing an existing copy means that running this again with the same certificate still
  // succeeds.
  BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // The error code is taken before the store is closed and the context freed, since those calls
  // may change the last error.
  DWORD error = added ? 0 : GetLastError();
  CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  if (!added) {
    std::fprintf(stderr, "CertAddCertificateContextToStore: %lu\n", error);
    return 1;
  }
  return 0;
}
