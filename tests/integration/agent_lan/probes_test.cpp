// Neighbour probes on loopback: a prober asked by the server dials the probed computer's LAN
// listener, whose answers come from the probes it was told to expect; only the probed side
// reports. Time is the fixture's manual clock.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>

#include "agent/probes/probes.h"
#include "integration/agent_lan/lan_fixture.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "proto/probe_token.h"

namespace dorv::agent::lan::testing {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Accepts TCP connections and never says a word, so a probe on it waits for its limit.
struct Silent {
  // Port 0 lets the system pick a free port, which `port` then reports.
  explicit Silent(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  // The acceptor belongs to the io thread, so it is closed there. That fails the pending accept,
  // the loop breaks and `ended` is set; waiting for it keeps the members alive until the coroutine
  // is done with them. The io thread must still be running, and this must not run on it, or the
  // wait would never end.
  ~Silent() {
    asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
    ended.get_future().wait();
  }
  Task<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Kept, because destroying the socket would close the connection and end the probe before
      // its limit.
      held.push_back(std::move(socket));
      ++accepted;
    }
    ended.set_value();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;  // on the io thread
  std::atomic<int> accepted{0};
  std::promise<void> ended;
};

class Probing : public LanWorld {
 protected:
  // The probed computer: its listener answers from `probed`'s table.
  uint16_t listenProbed(const Certificate& cert) {
    auto tls = net::tls13Server(cert.certPem, cert.keyPem);
    ListenerHooks hooks;
    // The hooks must be filled before they are handed to the listener.
    probed.addTo(hooks);
    auto opened = Listener::open(io_.get_executor(), "127.0.0.1", 0, *tls, hooks, refusals_);
    EXPECT_TRUE(opened.ok());
    listener = *opened;
    listener->start(ctx_, tasks_);
    return listener->port();
  }

  // The default list starts with a text that is no address, so a probe that succeeds also shows
  // that the prober goes on to the next entry.
  proto::Msg ask(std::string token, int port, std::string cert,
                 std::vector<std::string> addrs = {"no address", "127.0.0.1"}) {
    proto::Msg m;
    m.Type = proto::type::kProbeAsk;
    m.Body = proto::encode(proto::ProbeAsk{.Peer = "PC-A", .Addrs = std::move(addrs), .Port = port,
                                           .Cert = std::move(cert), .Token = std::move(token)});
    return m;
  }

  // Starts the prober's handler on the io thread; the future is ready when it has returned.
  std::future<void> start(proto::Msg m) {
    // Shared with the coroutine, which goes on running after this method has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    asio::co_spawn(
        io_,
        [this, m = std::move(m), done]() -> Task<void> {
          co_await prober.onProbeAsk(ctx_, m);
          done->set_value();
        },
        asio::detached);
    return ready;
  }
  // Blocks the test thread until the handler returns, so it suits only probes that end without the
  // clock being moved.
  void probe(proto::Msg m) { start(std::move(m)).get(); }

  // Returns a copy made under the lock, because the probed side's callback appends on the io
  // thread.
  std::vector<proto::Msg> sent() {
    std::lock_guard lock(sentMu);
    return sentByProbed;
  }
  // The prober sends no message about a failure; its log entry is the only trace, so tests count
  // those.
  size_t silentChecks() { return logs_->withMessage("neighbor check: no direct connection").size(); }

  std::mutex sentMu;
  std::vector<proto::Msg> sentByProbed;
  // Stands in for the connection to the server and collects what the probed side would send. The
  // mutex and the vector are declared above it, so they outlive the callback that uses them.
  Probes probed{io_.get_executor(), [this](proto::Msg m) -> Task<void> {
                  std::lock_guard lock(sentMu);
                  sentByProbed.push_back(std::move(m));
                  co_return;
                }};
  Probes prober{io_.get_executor(), [](proto::Msg) -> Task<void> {
                  ADD_FAILURE() << "the prober reports nothing";
                  co_return;
                }};
  std::shared_ptr<Listener> listener;
  Certificate cert = *makeCertificate();
};

TEST_F(Probing, AnExpectedTokenIsAnsweredOnceAndReportedByTheProbedSide) {
  const uint16_t port = listenProbed(cert);
  // The probed side is told only the hash, while the ask carries the token itself; the listener
  // has to match the two.
  probed.expectProbe(proto::ProbeTokenHash(kToken));
  probe(ask(kToken, port, cert.fingerprint));
  ASSERT_TRUE(within(3s, [&] { return sent().size() == 1; }));
  EXPECT_EQ(sent()[0].Type, "probe.result");
  auto result = proto::decodeProbeResult(sent()[0].Body);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Token, kToken);
  EXPECT_TRUE(result->OK);
  // The result must not name a peer: the probed side reports the token and the outcome only.
  EXPECT_EQ(sent()[0].Body.find("peer"), std::string::npos) << sent()[0].Body;
  EXPECT_EQ(silentChecks(), 0u);
  EXPECT_TRUE(refusalErrors().empty());

  // The same ask again: the first probe used the token up, so the listener refuses it as unknown
  // and the prober logs a failed check.
  probe(ask(kToken, port, cert.fingerprint));
  EXPECT_EQ(silentChecks(), 1u) << "a used token";
  ASSERT_TRUE(within(3s, [&] { return refusalErrors().size() == 1; }));
  EXPECT_EQ(refusalErrors()[0], "unknown probe token");
  EXPECT_EQ(sent().size(), 1u);
  auto peer = dorv::testing::LogCapture::attr(logs_->withMessage("neighbor check: no direct connection")[0], "peer");
  EXPECT_EQ(std::get<std::string>(*peer), "PC-A");
}

TEST_F(Probing, AWrongOrLateTokenIsRefused) {
  const uint16_t port = listenProbed(cert);
  const std::string other(32, '0');
  probed.expectProbe(proto::ProbeTokenHash(kToken));
  probe(ask(other, port, cert.fingerprint));
  // Long enough for the expected token to lapse, yet under a minute, so the second refusal falls
  // into the same log interval as the first. That is why two failed checks below go with a single
  // logged refusal.
  clock_->advance(50s);
  probe(ask(kToken, port, cert.fingerprint));
  EXPECT_EQ(silentChecks(), 2u);
  ASSERT_TRUE(within(3s, [&] { return refusalErrors().size() == 1; }));
  EXPECT_EQ(refusalErrors()[0], "unknown probe token") << "the refusal log says it once a minute";
  EXPECT_TRUE(sent().empty());
}

TEST_F(Probing, AListenerWithAnotherCertificateIsNeverSentTheToken) {
  const uint16_t port = listenProbed(cert);
  probed.expectProbe(proto::ProbeTokenHash(kToken));
  // The ask carries the fingerprint of a freshly made certificate, so the prober finds a stranger
  // at the right address and must hang up before it sends anything.
  probe(ask(kToken, port, makeCertificate()->fingerprint));
  EXPECT_EQ(silentChecks(), 1u);
  // Waits until the listener's side of the connection is over, so the checks below can't run ahead
  // of a late report.
  EXPECT_TRUE(within(3s, [&] { return tasks_.running() == 1; })) << "only the accept loop";
  EXPECT_TRUE(sent().empty());
  // Taking the token still works, which proves that it never reached the listener.
  EXPECT_TRUE(probed.takeProbe(kToken)) << "the token was not used";
}

// The table of cases is built before any listener exists, so the real port can't be written into
// it. -1 stands for it and differs from the bad ports under test, 0 and 70000.
constexpr int kSilentPort = -1;  // the port of the test's silent listener

// Each case spoils one field and leaves the others valid, so a missing check shows up as that case
// alone. `certLength` cuts the 64-character fingerprint: 63 drops its last character.
struct BadAsk {
  std::string name;
  std::string token;
  int port = kSilentPort;
  size_t certLength = 64;
  bool json = true;
};

class BadAsks : public Probing, public ::testing::WithParamInterface<BadAsk> {};

TEST_P(BadAsks, AreIgnoredWithoutADial) {
  const auto& c = GetParam();
  Silent silent(io_.get_executor());
  auto m = ask(c.token, c.port == kSilentPort ? silent.port() : c.port,
               cert.fingerprint.substr(0, c.certLength), {"127.0.0.1"});
  // Replaces the encoded body but keeps the message type, so the handler is reached and has to
  // cope with the parse error itself.
  if (!c.json) m.Body = "{not json";
  // A dial would wait for the clock, which does not move.
  EXPECT_EQ(start(m).wait_for(5s), std::future_status::ready);
  // A dial that failed would be logged here. This covers the bad ports too, where a dial would not
  // reach the silent listener and its count would stay 0 anyway.
  EXPECT_EQ(silentChecks(), 0u) << "ignored before any dial";
  EXPECT_EQ(silent.accepted.load(), 0);
}

// 70000 lies above 65535, the highest TCP port. The bad tokens are 32 upper-case letters and 31
// lower-case ones, so one breaks the alphabet and the other the length.
INSTANTIATE_TEST_SUITE_P(
    Asks, BadAsks,
    ::testing::Values(BadAsk{"PortZero", kToken, 0}, BadAsk{"PortTooHigh", kToken, 70000},
                      BadAsk{"ShortCert", kToken, kSilentPort, 63},
                      BadAsk{"UpperCaseToken", std::string(32, 'F')},
                      BadAsk{"ShortToken", std::string(31, 'f')},
                      BadAsk{"NotJson", kToken, kSilentPort, 64, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Probing, ANinthAskWhileEightRunIsIgnored) {
  Silent silent(io_.get_executor());
  std::vector<std::future<void>> running;
  for (int i = 0; i < 8; ++i) running.push_back(start(ask(kToken, silent.port(), cert.fingerprint, {"127.0.0.1"})));
  // All eight must be connected and waiting before the ninth is asked, so that the limit is really
  // reached.
  ASSERT_TRUE(within(5s, [&] { return silent.accepted.load() == 8; }));
  auto ninth = start(ask(kToken, silent.port(), cert.fingerprint, {"127.0.0.1"}));
  EXPECT_EQ(ninth.wait_for(5s), std::future_status::ready) << "the ninth returns without dialling";
  EXPECT_EQ(silentChecks(), 0u);
  EXPECT_EQ(silent.accepted.load(), 8);
  // The eight give up after their 4 seconds; then a probe may run again.
  ASSERT_TRUE(within(5s, [&] { return clock_->pendingAt(clock_->now() + 4s); }));
  clock_->advance(4s);
  for (auto& r : running) EXPECT_EQ(r.wait_for(5s), std::future_status::ready);
  // One log entry for each of the eight and none for the ninth, which was ignored and not counted
  // as a failed check.
  EXPECT_EQ(silentChecks(), 8u);
  auto again = start(ask(kToken, silent.port(), cert.fingerprint, {"127.0.0.1"}));
  // The count goes from 8 to 9, so the finished probes have given their places back.
  EXPECT_TRUE(within(5s, [&] { return silent.accepted.load() == 9; }));
  ASSERT_TRUE(within(5s, [&] { return clock_->pendingAt(clock_->now() + 4s); }));
  // Lets the last probe run out as well, so no handler is still waiting on the clock when the test
  // ends.
  clock_->advance(4s);
  EXPECT_EQ(again.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace dorv::agent::lan::testing
