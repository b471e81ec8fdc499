#pragma once

// The LAN listener's self-signed certificate, kept in lan.pem of the data folder, and the
// fingerprint pinning with which dialers accept that one certificate and no other.

#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::agent::lan {

// A dialer met a certificate other than the one the server passed on.
extern const Error kNotPinned;  // "not the certificate the server pinned"

struct Certificate {
  std::string certPem;      // the "CERTIFICATE" block
  std::string keyPem;       // the "EC PRIVATE KEY" block
  std::string fingerprint;  // of the certificate's DER bytes
};

// SHA-256 over the DER bytes as 64 lower-case hexadecimal characters.
std::string fingerprint(ByteView der);

// A fresh ECDSA P-256 key and the certificate it signs for itself.
Result<Certificate> makeCertificate();

// The first certificate and the private key of one PEM text; they must belong together.
Result<Certificate> parseCertificate(std::string_view pem);

// The certificate of lan.pem at `path`; a missing or broken file is replaced by a new one
// (kept in memory only when it cannot be written). An empty path makes a new one every time.
// Blocking.
Result<Certificate> lanCert(const std::string& path);

// A TLS client's peer check that accepts only the leaf whose fingerprint is `fp`.
std::function<Error(ByteView leafDer)> pinned(std::string fp);

}  // namespace dorv::agent::lan
