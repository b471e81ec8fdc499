// The listener's certificate: what it is made of, that lan.pem keeps it, and the pinning check
// dialers use.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "agent/lan/certificate.h"
#include "base/files.h"
#include "base/strings.h"

namespace dorv::agent::lan {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

CertPtr parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lan-cert-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "lan.pem").string(); }

  std::filesystem::path dir_;
};

TEST(Certificate, MadeAsTheListenerNeedsIt) {
  auto made = makeCertificate();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(startsWith(made->keyPem, "-----BEGIN EC PRIVATE KEY-----"));
  auto cert = parse(made->certPem);
  ASSERT_TRUE(cert);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "DORV LAN direct");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);

  const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(const_cast<BIGNUM*>(serial));

  // Valid from an hour ago, for thirty years.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_GE(days, 30 * 365 + 7);
  EXPECT_LE(days, 30 * 366 + 1);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  EXPECT_EQ(made->fingerprint, fingerprint(asBytes(derOf(cert.get()))));
  EXPECT_EQ(made->fingerprint.size(), 64u);
  EXPECT_EQ(made->fingerprint, toLower(made->fingerprint));
}

TEST_F(TempDir, KeptInLanPemAndReusedAtTheNextStart) {
  auto first = lanCert(path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto text = readFile(path());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_LT(text->find("CERTIFICATE-----"), text->find("EC PRIVATE KEY-----"));
  auto second = lanCert(path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->fingerprint, first->fingerprint);
}

TEST_F(TempDir, ABrokenOrMissingFileIsReplaced) {
  auto first = lanCert(path());
  ASSERT_TRUE(first.ok());
  {
    std::ofstream(path(), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\ngarbage\n";
  }
  auto afterDamage = lanCert(path());
  ASSERT_TRUE(afterDamage.ok());
  EXPECT_NE(afterDamage->fingerprint, first->fingerprint);
  EXPECT_EQ(lanCert(path())->fingerprint, afterDamage->fingerprint) << "the new one was saved";

  std::filesystem::remove(path());
  auto afterDelete = lanCert(path());
  ASSERT_TRUE(afterDelete.ok());
  EXPECT_NE(afterDelete->fingerprint, afterDamage->fingerprint);
}

TEST_F(TempDir, AKeyOfAnotherCertificateIsNotAPair) {
  auto a = makeCertificate();
  auto b = makeCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(parseCertificate(a->certPem + b->keyPem).ok());
  EXPECT_FALSE(parseCertificate(a->certPem).ok());
  EXPECT_TRUE(parseCertificate(a->certPem + a->keyPem).ok());
}

TEST(Certificate, WithoutADataFolderEachStartMakesANewOne) {
  auto a = lanCert("");
  auto b = lanCert("");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

TEST(Pinned, AcceptsOnlyThePinnedCertificate) {
  auto mine = makeCertificate();
  auto other = makeCertificate();
  ASSERT_TRUE(mine.ok() && other.ok());
  const std::string myDer = derOf(parse(mine->certPem).get());
  const std::string otherDer = derOf(parse(other->certPem).get());
  auto check = pinned(mine->fingerprint);
  EXPECT_FALSE(check(asBytes(myDer)));
  EXPECT_TRUE(check(asBytes(otherDer)).is(kNotPinned));
  EXPECT_TRUE(pinned("")(asBytes(myDer)).is(kNotPinned));
  EXPECT_TRUE(pinned(toUpper(mine->fingerprint))(asBytes(myDer)).is(kNotPinned));
}

}  // namespace
}  // namespace dorv::agent::lan
