#include "agent/lan/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/openssl_owned.h"

namespace dorv::agent::lan {

const Error kNotPinned = Error::make("not the certificate the server pinned");

namespace {

using namespace ossl;

Result<std::string> derOf(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself. It belongs to this function
  // and must go back through OPENSSL_free once copied.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Error::make("certificate: DER encoding failed");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string fingerprintOf(const std::string& der) { return fingerprint(asBytes(der)); }

// Thirty calendar years on (29 February lands on the 28th).
time_t thirtyYearsAfter(time_t now) {
  using namespace std::chrono;
  const auto at = system_clock::from_time_t(now);
  const auto day = floor<days>(at);
  year_month_day ymd{day};
  ymd += years{30};
  // Adding years keeps month and day, so 2024-02-29 becomes 2054-02-29, which does not exist; the
  // last day of that month, 2054-02-28, replaces it. The time of day is added back below.
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / last;
  return system_clock::to_time_t(sys_days{ymd} + (at - day));
}

Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // X509_add_ext stores a copy, so `ext` still owns its object and frees it on return.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Error::make(std::string("certificate: extension ") + value);
  }
  return Error();
}

Result<CertPtr> selfSigned(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  // Version numbers are encoded from zero: 2 means X.509 v3, the version that allows the
  // extensions added below.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Error::make("certificate: allocation");
  Bytes serial = randomBytes(16);
  serial[0] &= 0x7f;  // below 2^127
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return Error::make("certificate: serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("DORV LAN direct"), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  const time_t now = time(nullptr);
  // Validity starts an hour back, so a clock up to an hour slow already finds the certificate
  // valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), thirtyYearsAfter(now))) {
    return Error::make("certificate: validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Error::make("certificate: public key");
  if (Error e = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature")) return e;
  if (Error e = addExtension(cert.get(), NID_ext_key_usage, "serverAuth")) return e;
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return Error::make("certificate: signing");
  return cert;
}

Result<std::string> pemOf(X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1: "EC PRIVATE KEY".
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Error::make("certificate: PEM encoding failed");
  }
  return bioText(bio.get());
}

}  // namespace

std::string fingerprint(ByteView der) { return sha256Hex(der); }

Result<Certificate> makeCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error::make("certificate: key generation failed");
  auto cert = selfSigned(key.get());
  if (!cert) return cert.error();
  auto pem = pemOf(cert->get(), key.get());
  if (!pem) return pem.error();
  // Parsing the fresh PEM gives the result the same form and checks as one loaded from disk.
  return parseCertificate(*pem);
}

Result<Certificate> parseCertificate(std::string_view pem) {
  BioPtr certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error::make("no certificate in the PEM text");
  // A second BIO starts again at the beginning of the text. The certificate reader skips blocks of
  // other kinds and consumes what it passes, so a key placed before the certificate would be lost
  // to a shared BIO.
  BioPtr keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::make("no private key in the PEM text");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error::make("the private key does not belong to the certificate");
  }
  auto der = derOf(cert.get());
  if (!der) return der.error();
  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // Writing both out again keeps just the parsed pair: surrounding text and further certificates
  // are dropped, and an EC key takes its traditional form whatever form it was read in.
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Error::make("certificate: PEM encoding failed");
  }
  return Certificate{bioText(certOut.get()), bioText(keyOut.get()), fingerprintOf(*der)};
}

Result<Certificate> lanCert(const std::string& path) {
  if (!path.empty()) {
    if (auto text = readFile(path)) {
      // An unreadable file and an unusable one both fall through to a new certificate.
      if (auto kept = parseCertificate(*text)) return kept;
    }
  }
  auto made = makeCertificate();
  if (!made) return made.error();
  if (!path.empty()) {
    // A failed save does not fail the call, but the next call that finds no usable file makes
    // another key, and with it another fingerprint.
    if (Error err = writeSDDL(path, made->certPem + made->keyPem, kPrivateSddl)) {
      log::warn("LAN direct: certificate not saved", {{"err", err}});
    }
  }
  return made;
}

std::function<Error(ByteView leafDer)> pinned(std::string fp) {
  // The closure owns `fp`, so it may outlive the caller's string. The comparison is on hexadecimal
  // text, so `fp` must be in lower case to match.
  return [fp = std::move(fp)](ByteView leafDer) {
    const std::string seen = fingerprint(leafDer);
    return constantTimeEqual(asBytes(seen), asBytes(fp)) ? Error() : kNotPinned;
  };
}

}  // namespace dorv::agent::lan
