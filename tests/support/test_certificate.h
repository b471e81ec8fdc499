#pragma once

// A self-signed certificate and its key, made at run time in a private temporary folder that
// goes away with the object, for TLS tests on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/server/http_server.h"

namespace dorv::testing {

class TestCertificate {
 public:
  static Result<std::unique_ptr<TestCertificate>> make(const std::string& host = "127.0.0.1");
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // The files a server loads.
  net::server::TlsFiles files() const;
  // The certificate in PEM, for a client that should trust it.
  const std::string& pem() const { return pem_; }

 private:
  explicit TestCertificate(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::string pem_;
};

}  // namespace dorv::testing
