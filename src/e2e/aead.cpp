/*
 * Seals and opens numbered records with AES-256-GCM through OpenSSL. gcm sets the key once in two
 * contexts, one for each direction; seal and open then derive the nonce from the caller's counter
 * and run nonce, associated data, text and tag in that order. The counter is not tracked here, so
 * the caller must never seal twice with the same counter under one key.
 */
#include "e2e/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

namespace dorv::e2e {

namespace {

using Nonce = std::array<uint8_t, 12>;

Nonce nonceFor(uint64_t counter) {
  Nonce n{};
  // Four zero bytes, then the counter in big-endian order: 258 puts 1 in n[10] and 2 in n[11].
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// OpenSSL takes lengths as int, so larger sizes are refused before the casts.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

// Both contexts keep the expanded key; each record only sets a new nonce.
struct Aead::Impl {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Freeing a null context does nothing, so this also serves when an allocation failed.
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined below Impl because destroying the unique_ptr needs the complete type. A moved-from Aead
// has no contexts and must not seal or open.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> gcm(std::span<const uint8_t, 32> key) {
  auto impl = std::make_unique<Aead::Impl>();
  if (!impl->enc || !impl->dec ||
      EVP_EncryptInit_ex(impl->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return Error::make("AES-256-GCM: cannot set up the cipher");
  }
  return Aead(std::move(impl));
}

// `out` needs room for plain.size() + kTagSize bytes, as the tag is written right behind the text.
Error Aead::seal(uint64_t counter, ByteView aad, ByteView plain, uint8_t* out) {
  auto* ctx = impl_->enc;
  auto nonce = nonceFor(counter);
  int len = 0;
  if (!fitsInt(plain.size()) || !fitsInt(aad.size()) ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1) {
    return Error::make("AES-256-GCM: sealing failed");
  }
  return Error();
}

bool Aead::open(uint64_t counter, ByteView aad, ByteView sealed, uint8_t* out) {
  // Too short to hold a tag; `out` is left untouched.
  if (sealed.size() < kTagSize) return false;
  auto* ctx = impl_->dec;
  auto nonce = nonceFor(counter);
  size_t textSize = sealed.size() - kTagSize;
  // The tag is copied first: `out` may overwrite `sealed`.
  std::array<uint8_t, kTagSize> tag;
  std::copy(sealed.begin() + static_cast<long>(textSize), sealed.end(), tag.begin());
  int len = 0;
  bool ok = fitsInt(sealed.size()) && fitsInt(aad.size()) &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  // The text is written to `out` before EVP_DecryptFinal_ex checks the tag, so a failure wipes it.
  // When opening in place this erases the sealed text too.
  if (!ok) OPENSSL_cleanse(out, textSize);
  return ok;
}

}  // namespace dorv::e2e
