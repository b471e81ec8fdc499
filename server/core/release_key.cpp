/*
 * Wraps an Ed25519 private key held by OpenSSL: it is loaded from PEM, signs messages and yields
 * its public half, both as Base64. A separate function creates the key file when there is none.
 */
#include "server/core/release_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/files.h"

namespace dorv::server {

struct ReleaseKey::Key {
  // OpenSSL accepts null here, so a Key whose parsing failed can be destroyed too.
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey = nullptr;
};

ReleaseKey::ReleaseKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
ReleaseKey::~ReleaseKey() = default;

Result<std::unique_ptr<ReleaseKey>> ReleaseKey::load(const std::string& pemFile) {
  auto pem = readFile(pemFile);
  if (!pem) return Error::wrap("release key", pem.error());
  // The BIO reads straight from `pem` without a copy, so `pem` must live until the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  auto key = std::make_unique<Key>();
  key->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key->pkey) return errorf("release key {}: not a PEM private key", pemFile);
  // Other key types are refused because the code below relies on 64-byte signatures and 32-byte
  // public keys.
  if (EVP_PKEY_id(key->pkey) != EVP_PKEY_ED25519) {
    return errorf("release key {}: not an Ed25519 key", pemFile);
  }
  return std::unique_ptr<ReleaseKey>(new ReleaseKey(std::move(key)));
}

Result<std::string> ReleaseKey::sign(ByteView message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t len = sig.size();
  // No digest is named: Ed25519 does its own hashing and takes the message in one call.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return errorf("release key: signing failed");
  return base64Encode(sig);
}

std::string ReleaseKey::publicBase64() const {
  Bytes pub(32);
  size_t len = pub.size();
  // Failure shows only as an empty string.
  if (EVP_PKEY_get_raw_public_key(key_->pkey, pub.data(), &len) != 1) return {};
  pub.resize(len);
  return base64Encode(pub);
}

Error createReleaseKey(const std::string& pemFile) {
  // An existing file counts as success; its content is not checked.
  if (fileExists(pemFile)) return Error();
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return errorf("release key: making a key failed");
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = bio && PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  EVP_PKEY_free(pkey);
  std::string pem;
  if (ok) {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (!ok) return errorf("release key: encoding failed");
  return writeAtomic(pemFile, pem);
}

}  // namespace dorv::server
