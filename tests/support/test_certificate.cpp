/*
 * Has `ensureDevCertificate` write a certificate and key into a fresh temporary folder, then keeps
 * the certificate's text in memory, so a server can load the paths while a client gets the PEM.
 */
#include "support/test_certificate.h"

#include <stdlib.h>

#include "base/files.h"
#include "server/core/dev_tls.h"

namespace dorv::testing {

Result<std::unique_ptr<TestCertificate>> TestCertificate::make(const std::string& host) {
  std::string pattern = (std::filesystem::temp_directory_path() / "dorv-cert-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return errorf("test certificate: no temporary folder");
  // From here the object owns the folder, so the error returns below also delete it.
  std::unique_ptr<TestCertificate> made(new TestCertificate(pattern));
  auto files = made->files();
  if (Error err = server::ensureDevCertificate(files.certFile, files.keyFile, host)) return err;
  auto pem = readFile(files.certFile);
  if (!pem) return pem.error();
  made->pem_ = std::move(*pem);
  return made;
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

net::server::TlsFiles TestCertificate::files() const {
  return {(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
}

}  // namespace dorv::testing
