// wincrypt.h names some types as OpenSSL does; OpenSSL's headers, included after it, take
// the names back.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>

#include "base/log.h"
#include "base/utf16_win32.h"
#include "net/system_roots.h"

namespace dorv::net {

void addSystemRoots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) {
    const DWORD code = ::GetLastError();
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::warn("tls system roots unavailable",
                {{"err", winError("open the system certificate store ROOT", code)}});
    }
    return;
  }
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr;) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* root = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!root) continue;  // one OpenSSL cannot read does not keep the others out
    // A root the default paths brought already is refused as a duplicate, which is fine.
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  ERR_clear_error();
  ::CertCloseStore(roots, 0);
}

}  // namespace dorv::net
