/*
 * Runs a real server with a development certificate and connects to it with the project's own
 * HTTPS and WebSocket clients. Each test makes the certificate pair first, starts a ServerFixture
 * on those files, pairs a machine and hands its token to reach, which reports what the clients
 * saw. Success means status 200 plus a welcome naming the paired machine. A refused handshake
 * shows as an outcome left at its defaults.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "integration/server/server_fixture.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "server/core/dev_tls.h"
#include "support/run_task.h"

namespace dorv::server::testing {
namespace {

// What the project's own clients see of a TLS server: an HTTPS answer and an agent's welcome
// over wss, or the error of a refused handshake.
struct TlsOutcome {
  // Stays 0 when no HTTP answer arrived, so 0 stands for a failed request and can't be mistaken
  // for a real status.
  int httpStatus = 0;
  std::string welcomeMachine;
};

TlsOutcome reach(uint16_t port, const std::string& token, net::TlsOptions tls) {
  TlsOutcome out;
  dorv::testing::runTask([&](asio::any_io_executor) -> Task<void> {
    Context ctx = Context::background().withTimeout(std::chrono::seconds(10));
    std::string base = "127.0.0.1:" + std::to_string(port);
    net::HttpRequest request;
    request.url = "https://" + base + "/healthz";
    request.tls = tls;
    auto health = co_await net::httpRequest(ctx, request);
    // A failed request is an expected result here, so it ends the task without a test failure. The
    // WebSocket is then not tried and welcomeMachine stays empty.
    if (!health) co_return;
    out.httpStatus = health->status;

    // The same TLS options serve both connections, so the wss dial is judged by the roots and
    // server name that https has just passed.
    net::WsDialOptions options;
    options.headers = {{"Authorization", "Bearer " + token}};
    options.tls = tls;
    auto dial = co_await net::dialWebSocket(ctx, "wss://" + base + "/v1/agent", options);
    CO_ASSERT_TRUE(dial.ws);
    CO_ASSERT_FALSE(co_await dial.ws->writeText(ctx, R"({"v":1,"type":"hello","info":{"name":"PC"}})"));
    auto welcome = co_await dial.ws->read(ctx);
    CO_ASSERT_TRUE(welcome);
    out.welcomeMachine = json::parse(welcome->data, nullptr, false).value("machine", "");
    EXPECT_FALSE(co_await dial.ws->close(ctx, 1000, ""));
  });
  return out;
}

TEST(ServerTls, ClientsTrustingTheCertificateReachHttpsAndWss) {
  TempDir dir;
  net::server::TlsFiles files{dir.file("cert.pem"), dir.file("key.pem")};
  ASSERT_FALSE(ensureDevCertificate(files.certFile, files.keyFile, "127.0.0.1"));
  auto certPem = readFile(files.certFile);
  ASSERT_TRUE(certPem);
  ServerFixture server({}, nullptr, files);
  auto [account, apiToken] = server.account("tls");
  Issued pc = server.machine(account, "PC");

  TlsOutcome trusted = reach(server.port(), pc.token, {.rootsPem = *certPem});
  EXPECT_EQ(trusted.httpStatus, 200);
  EXPECT_EQ(trusted.welcomeMachine, pc.machine.id);

  // The certificate names 127.0.0.1 only, and nothing in the system store vouches for it.
  struct Refused {
    const char* what;
    net::TlsOptions tls;
  } refused[] = {
      {"system roots", {}},
      {"another name", {.serverName = "example.test", .rootsPem = *certPem}},
  };
  // The token is valid in both cases, so status 0 comes from the TLS options alone.
  for (const auto& r : refused) EXPECT_EQ(reach(server.port(), pc.token, r.tls).httpStatus, 0) << r.what;
}

TEST(ServerTls, DevelopmentPairIsMadeOnceAndKept) {
  TempDir dir;
  std::string cert = dir.file("dev-cert.pem"), key = dir.file("dev-key.pem");
  ASSERT_FALSE(ensureDevCertificate(cert, key, "127.0.0.1"));
  auto first = readFile(cert);
  ASSERT_TRUE(first);
  ASSERT_FALSE(ensureDevCertificate(cert, key, "127.0.0.1"));
  EXPECT_EQ(*readFile(cert), *first);  // a restart keeps the pair clients already trust
  // Masks out the read bit for other users: the key file must not be readable by everyone.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  ServerFixture server({}, nullptr, net::server::TlsFiles{cert, key});
  auto [account, apiToken] = server.account("dev");
  Issued pc = server.machine(account, "PC");
  TlsOutcome outcome = reach(server.port(), pc.token, {.rootsPem = *first});
  EXPECT_EQ(outcome.httpStatus, 200);
  EXPECT_EQ(outcome.welcomeMachine, pc.machine.id);
}

}  // namespace
}  // namespace dorv::server::testing
