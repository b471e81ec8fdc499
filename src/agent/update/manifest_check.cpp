/*
 * Accepts or refuses an offered release from the manifest alone, keeping no state between calls.
 * The signature is checked first, so platform, address and digest are looked at only once it
 * holds. A key or signature that cannot be decoded, or a failing OpenSSL call, counts as an
 * invalid signature.
 */
#include "agent/update/manifest_check.h"

#include <openssl/evp.h>

#include <memory>

#include "base/bytes.h"

namespace dorv::agent::update {

namespace {

constexpr std::string_view kOwnOS = "windows";
constexpr std::string_view kOwnArch = "amd64";
constexpr size_t kEd25519KeyBytes = 32;

// Lets unique_ptr release the OpenSSL key on the early returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool signatureHolds(const proto::Manifest& manifest, std::string_view releaseKey) {
  auto key = base64Decode(releaseKey);
  auto sig = base64Decode(manifest.Sig);
  if (!key || key->size() != kEd25519KeyBytes || !sig) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so the digest argument has to be null and the whole message is
  // verified in a single call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  const Bytes message = manifest.Signed();
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), message.data(), message.size()) == 1;
}

}  // namespace

Error verifyManifest(const proto::Manifest& manifest) {
  return verifyManifest(manifest, builtinReleaseKey());
}

Error verifyManifest(const proto::Manifest& manifest, std::string_view releaseKey) {
  if (!signatureHolds(manifest, releaseKey)) {
    return Error::make("UPDATE_SIGNATURE_INVALID: the release is not signed with this build's release key");
  }
  if (manifest.OS != kOwnOS || manifest.Arch != kOwnArch) {
    return errorf("UPDATE_WRONG_PLATFORM: the release is for {}/{}", manifest.OS, manifest.Arch);
  }
  if (manifest.URL.size() <= 7 || !manifest.URL.starts_with("https://")) {
    return Error::make("UPDATE_BAD_MANIFEST: the release is not offered over https");
  }
  // A SHA-256 is 32 bytes, so 64 hexadecimal digits; only the length is looked at here.
  if (manifest.SHA256.size() != 64) {
    return Error::make("UPDATE_BAD_MANIFEST: the release digest is not 64 characters long");
  }
  return {};
}

}  // namespace dorv::agent::update
