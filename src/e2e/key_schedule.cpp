/*
 * Turns the handshake's keys into the 64 bytes of session keys. The role first maps own and peer
 * keys to initiator and responder, so both sides hash and concatenate the same values in the same
 * order. The four shared secrets are HKDF's input key, the transcript hash its salt and kKeyLabel
 * its info; a difference in any of them gives the two sides unrelated keys.
 */
#include "e2e/key_schedule.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "base/crypto.h"

namespace dorv::e2e {

namespace {

// The length goes before the bytes, so items cannot run together: "ab" then "c" hashes differently
// from "a" then "bc".
void putItem(Sha256& h, ByteView item) {
  uint32_t n = static_cast<uint32_t>(item.size());
  uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  h.update(len);
  h.update(item);
}

// The order is part of the protocol. For a session id of n bytes the hash covers 160 + n bytes: 12
// for the magic, 4 + n for the id and 36 for each key.
Sha256Digest transcriptHash(const PublicKey& si, const PublicKey& sr, const PublicKey& ei,
                            const PublicKey& er, std::string_view session) {
  Sha256 h;
  putItem(h, asBytes(kMagic));
  putItem(h, asBytes(session));
  putItem(h, si);
  putItem(h, sr);
  putItem(h, ei);
  putItem(h, er);
  return h.finish();
}

Error hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, and freeing null does nothing, so one
  // call serves both outcomes.
  EVP_KDF_free(kdf);
  if (!ctx) return Error::make("HKDF: not available");
  // A length of 0 below makes OpenSSL measure this string itself. The parameters only point at
  // their data, which must live until the derivation is done.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok ? Error() : Error::make("HKDF: derivation failed");
}

}  // namespace

Result<SessionKeys> deriveSessionKeys(const HandshakeKeys& k, std::string_view session) {
  bool initiator = k.role == Role::initiator;
  const PublicKey& si = initiator ? k.ownStatic.pub : k.peerStatic;
  const PublicKey& sr = initiator ? k.peerStatic : k.ownStatic.pub;
  const PublicKey& ei = initiator ? k.ownEphemeral.pub : k.peerEphemeral;
  const PublicKey& er = initiator ? k.peerEphemeral : k.ownEphemeral.pub;

  // Each side computes the same four secrets from its own private halves.
  struct Agreement {
    const char* name;
    const PrivateKey& own;
    const PublicKey& peer;
  };
  // Each row is the same secret on both sides. dh2 joins the initiator's ephemeral key with the
  // responder's static one, and dh3 the reverse; without the switch on role, the two would trade
  // places on one side and the session keys would differ.
  const Agreement agreements[] = {
      {"dh1", k.ownEphemeral.priv, k.peerEphemeral},
      {"dh2", initiator ? k.ownEphemeral.priv : k.ownStatic.priv,
       initiator ? k.peerStatic : k.peerEphemeral},
      {"dh3", initiator ? k.ownStatic.priv : k.ownEphemeral.priv,
       initiator ? k.peerEphemeral : k.peerStatic},
      {"dh4", k.ownStatic.priv, k.peerStatic},
  };

  std::array<uint8_t, 4 * sizeof(SharedSecret)> ikm;
  std::string failures;
  Error firstFailure;
  // Goes on after a failure so the message names each one: on the initiator, a low-order peer
  // ephemeral key fails both dh1 and dh3.
  for (size_t i = 0; i < std::size(agreements); ++i) {
    auto secret = agree(agreements[i].own, agreements[i].peer);
    if (!secret) {
      if (!failures.empty()) failures += '\n';
      failures += std::string(agreements[i].name) + ": " + secret.error().message();
      if (!firstFailure) firstFailure = secret.error();
      continue;
    }
    // dh1 lands at byte 0, dh2 at 32, dh3 at 64 and dh4 at 96.
    std::copy(secret->begin(), secret->end(), ikm.begin() + static_cast<long>(i * secret->size()));
    OPENSSL_cleanse(secret->data(), secret->size());
  }
  if (firstFailure) {
    OPENSSL_cleanse(ikm.data(), ikm.size());
    return Error::withCause(failures, firstFailure);
  }

  auto salt = transcriptHash(si, sr, ei, er, session);
  SessionKeys keys;
  auto err = hkdfSha256(ikm, salt, asBytes(kKeyLabel), keys);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (err) return err;
  return keys;
}

}  // namespace dorv::e2e
