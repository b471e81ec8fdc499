/*
 * Wraps OpenSSL's X25519 for raw 32-byte keys and gives public keys their text forms. OpenSSL
 * objects live only within a call, held by owning pointers so that early returns free them;
 * callers see plain arrays and a Result.
 */
#include "e2e/keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/bytes.h"
#include "base/crypto.h"

namespace dorv::e2e {

const Error kBadPublicKey = Error::make("E2E: bad public key");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Null when OpenSSL refuses the key; both callers test for it.
Pkey privateKey(const PrivateKey& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

}  // namespace

Result<PublicKey> ParsePub(std::string_view hex) {
  auto bytes = hexDecode(hex);
  if (!bytes || bytes->size() != PublicKey().size()) return kBadPublicKey;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Hashes the decoded bytes, not the text, so upper and lower case give the same result. Only the
// first 20 base32 digits are kept, which is 100 bits of the hash, in five groups of four.
std::string Fingerprint(std::string_view hex) {
  auto key = ParsePub(hex);
  if (!key) return "";
  auto digits = base32Encode(sha256(*key));
  std::string out;
  for (size_t group = 0; group < 5; ++group) {
    if (group > 0) out += '-';
    out += digits.substr(group * 4, 4);
  }
  return out;
}

PrivateKey newPrivateKey() {
  PrivateKey k;
  randomFill(k);
  return k;
}

Result<KeyPair> keyPairOf(const PrivateKey& priv) {
  auto key = privateKey(priv);
  KeyPair pair{priv, {}};
  // Holds the buffer's size going in and the bytes written coming out, hence the second
  // comparison.
  size_t len = pair.pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.pub.data(), &len) != 1 ||
      len != pair.pub.size()) {
    return Error::make("X25519: cannot derive the public key");
  }
  return pair;
}

Result<SharedSecret> agree(const PrivateKey& own, const PublicKey& peer) {
  auto ownKey = privateKey(own);
  Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!ownKey || !peerKey) return Error::make("X25519: cannot load the keys");
  PkeyCtx ctx(EVP_PKEY_CTX_new(ownKey.get(), nullptr));
  SharedSecret secret;
  size_t len = secret.size();
  // The order is fixed: init, set the peer, derive. OpenSSL refuses an all-zero result in the last
  // step, which is how a low-order peer key ends up as an error here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    return Error::make("X25519: key agreement failed");
  }
  return secret;
}

}  // namespace dorv::e2e
