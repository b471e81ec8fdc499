/*
 * Wraps OpenSSL's random source, SHA-256 and constant-time comparison in the project's byte types.
 * The one-shot hash functions go through the incremental Sha256 class, which owns its OpenSSL
 * context from construction to destruction.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace dorv {

void randomFill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomFill(b);
  return b;
}

std::string randomHex(size_t n) { return hexEncode(randomBytes(n)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Ends the computation: the context is not initialised again, so an object yields one digest and
// takes no more data afterwards.
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Sha256Digest sha256(ByteView data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }

bool constantTimeEqual(ByteView a, ByteView b) {
  // Lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // inputs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dorv
