#pragma once

// The roots the operating system trusts where OpenSSL's default paths do not find them.

#include <openssl/x509_vfy.h>

namespace dorv::net {

// Adds them to `store`, beside what is there already. On Windows these are the certificates
// of the system store "ROOT"; elsewhere OpenSSL's default paths are the system's store and this
// adds nothing. A store that cannot be read is logged (once per process) and left out.
// Blocking: the caller reads them once and keeps the store.
void addSystemRoots(X509_STORE* store);

}  // namespace dorv::net
