// The LAN listener seen from outside: openssl s_client and plain sockets on loopback.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <sys/socket.h>

#include <cerrno>

#include "integration/agent_lan/lan_fixture.h"
#include "support/child_process.h"

namespace dorv::agent::lan::testing {
namespace {

using namespace std::chrono_literals;
using dorv::testing::ChildProcess;
using dorv::testing::runProgram;
using tcp = asio::ip::tcp;

// The fingerprint of the first certificate in openssl's output, or "".
std::string firstCertificateFingerprint(const std::string& output) {
  // s_client prints the certificate among other text, so the search skips to the first PEM block,
  // which is the server's own certificate.
  auto begin = output.find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos) return "";
  // The BIO reads from the string's memory without copying it, so `output` must outlive it. The
  // PEM reader stops at the END line; text after it does no harm.
  BIO* bio = BIO_new_mem_buf(output.data() + begin, static_cast<int>(output.size() - begin));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself, which is why it goes back through
  // OPENSSL_free. The fingerprint is taken over these DER bytes, not over the PEM text.
  int n = i2d_X509(cert, &der);
  std::string fp = fingerprint(ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  X509_free(cert);
  return fp;
}

// Sends `line` through openssl s_client and returns what the listener answered.
std::string sendThroughOpenssl(uint16_t port, const std::string& line) {
  // printf's %b turns the two characters \n in `line` into a newline, so callers write "\\n". The
  // line sits in single quotes and must not contain one. -ign_eof keeps s_client reading after its
  // input ends, and -quiet with stderr dropped leaves only the listener's bytes in the output.
  std::string cmd = "printf '%b' '" + line + "' | timeout 10 openssl s_client -quiet -ign_eof -tls1_3 -connect 127.0.0.1:" +
                    std::to_string(port) + " 2>/dev/null";
  auto run = runProgram({"/bin/sh", "-c", cmd}, 10s);
  EXPECT_TRUE(run.ok());
  return run.ok() ? run->output : "";
}

// openssl s_client with `options` against the listener, nothing to send: its output and errors together.
Result<dorv::testing::ProgramRun> sClient(uint16_t port, const std::string& options) {
  // The empty input makes s_client leave once the handshake is over, and 2>&1 puts handshake
  // errors into the output that tests print on failure.
  return runProgram({"/bin/sh", "-c", "openssl s_client " + options + " -connect 127.0.0.1:" + std::to_string(port) +
                                          " < /dev/null 2>&1"},
                    10s);
}

class Listening : public LanWorld {};

TEST_F(Listening, Tls13ShowsTheCertificateWhoseFingerprintTheHelloCarries) {
  auto& l = listen();
  auto run = sClient(l.port(), "-tls1_3 -showcerts");
  ASSERT_TRUE(run.ok());
  EXPECT_NE(run->output.find("TLSv1.3"), std::string::npos) << run->output;
  EXPECT_EQ(firstCertificateFingerprint(run->output), l.cert().fingerprint) << run->output;
}

TEST_F(Listening, Tls12IsRefused) {
  auto& l = listen();
  auto run = sClient(l.port(), "-tls1_2");
  ASSERT_TRUE(run.ok());
  // A failing exit status together with no certificate shows that the handshake broke off before
  // the listener presented itself.
  EXPECT_NE(run->exitCode, 0) << run->output;
  EXPECT_EQ(firstCertificateFingerprint(run->output), "") << run->output;
  EXPECT_TRUE(within(2s, [&] { return settled(); }));
}

// One hello line and its expected outcome. `line` ends in an escaped newline for printf to expand,
// and `refusal` stays empty for accepted lines.
struct HelloCase {
  std::string name;
  std::string line;
  bool accepted;
  std::string refusal = {};  // the logged error when refused
};

class Hellos : public LanWorld, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(Hellos, AcceptedOrClosedWithoutAnAnswer) {
  const auto& c = GetParam();
  auto& l = listen();
  l.addExport(kSession, kKey);
  // Real time, because the manual clock stands still here: a listener that held a bad line until
  // its authentication limit would never close, and the run would overstep these 5 seconds.
  const auto started = std::chrono::steady_clock::now();
  std::string answer = sendThroughOpenssl(l.port(), c.line);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a refusal is at once";
  if (c.accepted) {
    EXPECT_EQ(answer, "OK\n" + l.greeting());
    EXPECT_EQ(l.served(), 1);
    EXPECT_TRUE(refusalErrors().empty());
  } else {
    // The client gets no bytes at all; the reason for a refusal shows only in the log.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(l.served(), 0);
    EXPECT_EQ(refusalErrors(), std::vector<std::string>{c.refusal});
  }
  EXPECT_TRUE(within(2s, [&] { return settled(); })) << "nothing left behind";
}

// A full hello is 10 + 32 + 1 + 64 = 107 characters: prefix with space, session, space, key.
// Padding by 159 - 107 = 52 spaces gives 159 characters before the newline, which is still
// accepted; one space more gives 160 and is too long. WrongKey differs from the stored key in its
// last character only, and KeyLongerThanStored sends the first 63 of its 64 characters. Both get
// the same error as an unknown session, while an upper-case key already fails as a bad hello.
INSTANTIATE_TEST_SUITE_P(
    Lines, Hellos,
    ::testing::Values(
        HelloCase{"RightKey", "DORV-LAN1 " + kSession + " " + kKey + "\\n", true},
        HelloCase{"WrongKey", "DORV-LAN1 " + kSession + " " + kKey.substr(0, 63) + "3\\n", false,
                  "no such session or wrong key"},
        HelloCase{"KeyLongerThanStored", "DORV-LAN1 " + kSession + " " + kKey.substr(0, 63) + "\\n",
                  false, "no such session or wrong key"},
        HelloCase{"UnknownSession", "DORV-LAN1 " + std::string(32, 'b') + " " + kKey + "\\n", false,
                  "no such session or wrong key"},
        HelloCase{"UpperCaseKey", "DORV-LAN1 " + kSession + " " + std::string(64, 'A') + "\\n", false,
                  "bad hello"},
        HelloCase{"LongestLine", "DORV-LAN1 " + kSession + " " + kKey + std::string(159 - 107, ' ') + "\\n",
                  true},
        HelloCase{"OverLongLine", "DORV-LAN1 " + kSession + " " + kKey + std::string(160 - 107, ' ') + "\\n",
                  false, "line too long"},
        HelloCase{"UnknownProbe", "DORV-PROBE1 " + std::string(32, 'e') + "\\n", false,
                  "unknown probe token"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Listening, AProbeIsAnsweredOnceAndReported) {
  auto& l = listen();
  l.handOutProbe(kToken);
  // Just the OK line without the greeting: a probe is answered but never handed to an export.
  EXPECT_EQ(sendThroughOpenssl(l.port(), "DORV-PROBE1 " + kToken + "\\n"), "OK\n");
  // Polled, because the report is made on the io thread and may come after the client has its
  // answer.
  EXPECT_TRUE(within(2s, [&] { return l.probesReported() == std::vector<std::string>{kToken}; }));
  EXPECT_EQ(sendThroughOpenssl(l.port(), "DORV-PROBE1 " + kToken + "\\n"), "") << "used up";
  EXPECT_EQ(refusalErrors(), std::vector<std::string>{"unknown probe token"});
  EXPECT_EQ(l.served(), 0);
}

// A plain TCP connection to the listener, with a short read limit for checking it was closed.
struct RawClient {
  // `io` is declared before `socket` because members are built in that order and the socket needs
  // its context.
  explicit RawClient(uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval limit{.tv_sec = 0, .tv_usec = 300000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // True when the listener has closed the connection (not merely quiet for 300 ms).
  bool closedByPeer() {
    // A plain recv: Asio's blocking read would wait past SO_RCVTIMEO.
    char byte;
    // 0 means an orderly close and ECONNRESET an abrupt one. When the 300 ms run out, recv fails
    // with another errno, which counts as still open, as does a byte that arrives.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  asio::io_context io;
  tcp::socket socket;
};

TEST_F(Listening, ASilentClientIsCutOffAfterFiveSeconds) {
  auto& l = listen();
  RawClient silent(l.port());
  const auto limit = clock_->now() + 5s;
  // The limit must be pending before the clock moves. If the listener set it only after the
  // advance, it would count from the new time and never pass. The manual clock stands still
  // meanwhile, so now + 5s matches the limit exactly.
  ASSERT_TRUE(within(5s, [&] { return clock_->pendingAt(limit); }));
  EXPECT_FALSE(silent.closedByPeer()) << "still inside its 5 seconds";
  clock_->advance(5s);
  EXPECT_TRUE(within(3s, [&] { return silent.closedByPeer(); }));
  // The log entry is written on the io thread and may trail the close, so it is polled too.
  EXPECT_TRUE(within(2s, [&] { return refusalErrors().size() == 1; }));
  EXPECT_TRUE(within(2s, [&] { return settled(); }));
}

TEST_F(Listening, AClientSilentAfterTheHandshakeIsCutOffAfterFiveSeconds) {
  auto& l = listen();
  // -ign_eof keeps s_client connected although its input is empty, so only the listener's close
  // can end it. exec replaces the shell, so the process waited for is openssl itself.
  auto client = ChildProcess::start({"/bin/sh", "-c", "exec openssl s_client -ign_eof -tls1_3 -connect 127.0.0.1:" +
                                                      std::to_string(l.port()) + " < /dev/null 2>&1"});
  ASSERT_TRUE(client.ok());
  // s_client tells of its handshake once it is over; the hello is then awaited.
  ASSERT_TRUE(within(5s, [&] { return (*client)->output().find("SSL handshake has read") != std::string::npos; }));
  // wait gives -1 while the process is still running.
  EXPECT_EQ((*client)->wait(10ms), -1) << "still inside its 5 seconds";
  clock_->advance(5s);
  EXPECT_NE((*client)->wait(5s), -1) << "the listener closed the connection";
  EXPECT_TRUE(within(2s, [&] { return refusalErrors() == std::vector<std::string>{"i/o timeout"}; }));
}

TEST_F(Listening, AFifthConnectionFromAHostStillAuthenticatingIsRefused) {
  auto& l = listen();
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<RawClient>(l.port()));
  // One accept loop plus four connections being authenticated. The fifth may dial only when all
  // four are counted, or it could be let in as the fourth.
  ASSERT_TRUE(within(5s, [&] { return tasks_.running() == 1u + 4u; }));
  RawClient fifth(l.port());
  EXPECT_TRUE(fifth.closedByPeer());
  EXPECT_EQ(refusalErrors(), std::vector<std::string>{"too many connections from one host"});
  // Once the four are over the host may connect again.
  clock_->advance(5s);
  for (auto& w : waiting) EXPECT_TRUE(within(3s, [&] { return w->closedByPeer(); }));
  // Waits for the four tasks to end, not just their sockets: a host still counted as having four
  // connections would be refused again.
  ASSERT_TRUE(within(3s, [&] { return settled(); }));
  RawClient again(l.port());
  // Quiet for the whole read limit, so the listener took the connection and waits for its
  // handshake.
  EXPECT_FALSE(again.closedByPeer());
}

}  // namespace
}  // namespace dorv::agent::lan::testing
