/*
 * Makes a key and a certificate in memory with OpenSSL, signs the certificate with that same key
 * and writes both as PEM. Neither file is touched until signing and encoding have succeeded.
 */
#include "server/core/dev_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/files.h"
#include "base/openssl_owned.h"

namespace dorv::server {

Error ensureDevCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::string& host) {
  // If either file is missing both are made anew, since a key and a certificate only work as a
  // pair. A changed host takes effect only once one of the files is gone.
  if (fileExists(certFile) && fileExists(keyFile)) return Error();
  ossl::KeyPtr key(EVP_EC_gen("P-256"));
  ossl::CertPtr cert(X509_new());
  if (!key || !cert) return errorf("dev tls: making a key failed");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san = (host.find_first_not_of("0123456789.:") == std::string::npos ? "IP:" : "DNS:") + host;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stored a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return errorf("dev tls: signing failed");
  ossl::BioPtr certPem(BIO_new(BIO_s_mem())), keyPem(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(certPem.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return errorf("dev tls: encoding failed");
  }
  if (Error err = writeAtomic(keyFile, ossl::bioText(keyPem.get()))) return err;
  return writeAtomic(certFile, ossl::bioText(certPem.get()));
}

}  // namespace dorv::server
