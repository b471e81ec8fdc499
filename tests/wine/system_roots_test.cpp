// The agent's default TLS trust on Windows: the roots of the system store "ROOT". A server on
// loopback shows a certificate from an authority made for the test; tls_dial.exe, a process per
// dial, trusts it exactly while the authority is in the machine's store.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "loopback_authority.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"
#include "test_support.h"

// After Asio's headers, which need winsock2.h before windows.h.
#include <wincrypt.h>

namespace dorv::testing {
namespace {

using namespace std::chrono_literals;

// Takes TLS connections on 127.0.0.1, one at a time, until it goes away.
class LoopbackTlsServer {
 public:
  explicit LoopbackTlsServer(std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackTlsServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  Task<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A client that refuses the chain ends the handshake; either way the next one comes.
      auto ctx = Context::background().withTimeout(20s);
      co_await net::tlsServer(ctx, std::make_unique<net::TcpStream>(std::move(socket)), tls_);
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The machine's "ROOT" store as kept in the registry: Wine passes no deletion through the
// system store's collection. A change counts once the store is closed.
HCERTSTORE openMachineRoots() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                         L"ROOT");
}

// The authority in the machine's "ROOT" store while this lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(const Bytes& der) : der_(der) {
    HCERTSTORE store = openMachineRoots();
    if (!store) return;
    added_ = ::CertAddEncodedCertificateToStore(store, kEncoding, der_.data(),
                                                static_cast<DWORD>(der_.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!added_) return;
    HCERTSTORE store = openMachineRoots();
    PCCERT_CONTEXT mine =
        ::CertCreateCertificateContext(kEncoding, der_.data(), static_cast<DWORD>(der_.size()));
    if (store && mine) {
      PCCERT_CONTEXT kept =
          ::CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, mine, nullptr);
      if (kept) ::CertDeleteCertificateFromStore(kept);  // frees `kept` too
    }
    if (mine) ::CertFreeCertificateContext(mine);
    if (store) ::CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  bool added() const { return added_; }

 private:
  static constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  Bytes der_;
  bool added_ = false;
};

plat::RunOutcome dial(const std::string& port) {
  plat::RunRequest request{.program = siblingProgram("tls_dial.exe"), .args = {"127.0.0.1", port}};
  return plat::host().runner->run(request, Context::background());
}

TEST(SystemRoots, TheDefaultTrustFollowsTheMachineRootStore) {
  // Only the system store may decide: no file of roots beside it.
  for (const wchar_t* name : {L"SSL_CERT_FILE", L"SSL_CERT_DIR"})
    ::SetEnvironmentVariableW(name, nullptr);

  auto authority = makeLoopbackAuthority();
  ASSERT_TRUE(authority) << authority.error().message();
  auto tls = net::tls13Server(authority->leafPem, authority->keyPem);
  ASSERT_TRUE(tls) << tls.error().message();
  LoopbackTlsServer server(*tls);

  auto untrusted = dial(server.port());
  ASSERT_TRUE(untrusted.started) << untrusted.sysErr.message();
  EXPECT_EQ(untrusted.exitCode, 1) << untrusted.out;
  EXPECT_NE(untrusted.out.find("certificate verify failed"), std::string::npos) << untrusted.out;

  {
    TrustedRoot root(authority->authorityDer);
    ASSERT_TRUE(root.added()) << "adding the authority to ROOT: " << ::GetLastError();
    auto trusted = dial(server.port());
    EXPECT_EQ(trusted.exitCode, 0) << trusted.out;
  }

  auto removed = dial(server.port());
  EXPECT_EQ(removed.exitCode, 1) << removed.out;
}

}  // namespace
}  // namespace dorv::testing
