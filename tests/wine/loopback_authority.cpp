/*
 * Makes two P-256 keys at run time and signs two certificates with the first: a self-signed
 * authority and a leaf for 127.0.0.1. Both go through issue(), the authority first, because the
 * leaf takes its issuer name and key identifier from it. A failed step ends the work with an
 * Error, and the owning pointers free what was made so far. The authority leaves as DER, the leaf
 * and its key as PEM. The authority's private key is not handed out, so nothing more can be issued
 * once the call returns.
 */
#include "loopback_authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <initializer_list>
#include <memory>
#include <utility>

#include "base/openssl_owned.h"

namespace dorv::testing {
namespace {

using namespace ossl;

using Extensions = std::initializer_list<std::pair<int, const char*>>;

// A certificate for `subjectKey` named `name`, signed by `issuerKey`; self-signed when `issuer`
// is null.
Result<CertPtr> issue(EVP_PKEY* subjectKey, const char* name, X509* issuer, EVP_PKEY* issuerKey,
                      long serial, Extensions extensions) {
  CertPtr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1) {
    return Error::make("certificate: allocation");
  }
  // This name is part of the certificate and must not be freed separately.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the subject has to be filled in
  // before this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  // Valid from an hour ago until a day ahead, 25 hours in all, so a clock slightly behind still
  // accepts it.
  const time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 86400) ||
      X509_set_pubkey(cert.get(), subjectKey) != 1) {
    return Error::make("certificate: validity or key");
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The values "hash" and "keyid" are worked out from the certificates given here, so the public
  // key must already be set.
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    // X509_add_ext stores a copy; `ext` still owns and frees its own.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return Error::make(std::string("certificate: extension ") + value);
    }
  }
  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // length, hence the test for a positive value.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
    return Error::make("certificate: signing");
  return cert;
}

}  // namespace

Result<LoopbackAuthority> makeLoopbackAuthority() {
  KeyPtr authorityKey(EVP_EC_gen("P-256"));
  KeyPtr leafKey(EVP_EC_gen("P-256"));
  if (!authorityKey || !leafKey) return Error::make("certificate: key generation");
  auto authority = issue(authorityKey.get(), "DORV test authority", nullptr, authorityKey.get(), 1,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
  if (!authority) return authority.error();
  // Clients that dial an address compare it with the IP entry of the alternative names. "keyid"
  // needs the authority's subject key identifier, added above.
  auto leaf = issue(leafKey.get(), "127.0.0.1", authority->get(), authorityKey.get(), 2,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, "IP:127.0.0.1"},
                     {NID_authority_key_identifier, "keyid"}});
  if (!leaf) return leaf.error();

  LoopbackAuthority out;
  // A null pointer makes i2d_X509 allocate the buffer, which is then ours to release with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(authority->get(), &der);
  if (n <= 0) return Error::make("certificate: encoding");
  out.authorityDer.assign(der, der + n);
  OPENSSL_free(der);
  BioPtr leafOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so it loads without a password.
  if (!leafOut || !keyOut || PEM_write_bio_X509(leafOut.get(), leaf->get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), leafKey.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return Error::make("certificate: PEM");
  }
  out.leafPem = bioText(leafOut.get());
  out.keyPem = bioText(keyOut.get());
  return out;
}

}  // namespace dorv::testing
