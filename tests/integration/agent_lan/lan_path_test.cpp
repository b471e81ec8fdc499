// The LAN subsystem's loop: what it publishes in the hello, how a busy port and a failed
// firewall upkeep read, how often the upkeep runs, and the certificate kept across starts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <future>

#include "agent/lan/lan_path.h"
#include "agent/state/identity.h"
#include "integration/agent_lan/lan_fixture.h"

namespace dorv::agent::lan::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port 0 makes the system pick an unused port. The acceptor closes on return, so the caller can
// then bind the number itself.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs a LanPath as a coroutine on the io_context of LanWorld. start() and stop() may be called in
// turn within one test: the folder and the port belong to the fixture, so a restarted loop finds
// the same lan.pem and listens on the same port.
class LanLoop : public LanWorld {
 protected:
  void SetUp() override {
    LanWorld::SetUp();
    // The process id and the fixture's address keep the folders of tests running side by side
    // apart.
    dir_ = fs::temp_directory_path() / ("lan-path-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
    core_ = Agent::New(io_.get_executor(), AgentConfig{});
  }
  void TearDown() override {
    // The loop runs on the world's io_context, so it has to end before the base class takes the
    // world down.
    stop();
    LanWorld::TearDown();
    fs::remove_all(dir_);
  }

  LanOptions options() {
    LanOptions o;
    o.port = port_;
    o.listenHost = "127.0.0.1";
    o.certPath = (dir_ / "lan.pem").string();
    // The upkeep is replaced by a counter. It looks at firewallFails_ on each call, so a test can
    // change the outcome between two rounds.
    o.firewall = [this](Context) -> Task<Error> {
      ++upkeeps_;
      co_return firewallFails_ ? Error::make("netsh advfirewall: exit status 1") : Error();
    };
    o.addrs = [] { return std::vector<std::string>{"198.18.0.2", "2001:db8::2"}; };
    return o;
  }

  void start() {
    lan_ = std::make_shared<LanPath>(*core_, ListenerHooks{}, options());
    runCtx_ = ctx_.withCancel();
    running_ = true;
    // The coroutine holds its own reference to the LanPath and a copy of the context, but only a
    // pointer to running_. The fixture must therefore outlive it, which the wait in stop()
    // ensures.
    asio::co_spawn(
        io_,
        [lan = lan_, ctx = runCtx_, flag = &running_]() -> Task<void> {
          co_await lan->run(ctx);
          *flag = false;
        },
        asio::detached);
  }
  void stop() {
    // A null lan_ means nothing is running, so TearDown can call this after a test has already
    // stopped the loop.
    if (!lan_) return;
    runCtx_.cancel();
    EXPECT_TRUE(within(5s, [&] { return !running_.load(); }));
    lan_.reset();
  }
  bool publishes(const std::string& state) {
    return within(5s, [&] { return lan_->published().state == state; });
  }
  // Moves the manual clock to the loop's next wake-up, once the loop waits for it.
  void nextRound() {
    // The timer must be armed before the clock moves. If the clock moved first, the loop would set
    // its wake-up 60 s after the new time and this round would not happen.
    const auto wake = clock_->now() + 60s;
    ASSERT_TRUE(within(5s, [&] { return clock_->pendingAt(wake); }));
    clock_->advance(60s);
  }
  // Calls addToHello on the loop's io_context and blocks the test thread until the promise is
  // filled, so another thread has to be running that context.
  proto::Info hello() {
    std::promise<proto::Info> info;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          proto::Msg m;
          m.Info = proto::Info{};
          co_await lan_->addToHello(m);
          info.set_value(*m.Info);
        },
        asio::detached);
    return info.get_future().get();
  }

  fs::path dir_;
  uint16_t port_ = freePort();
  std::shared_ptr<Agent> core_;
  std::shared_ptr<LanPath> lan_;
  Context runCtx_ = Context::background();
  std::atomic<bool> running_{false};
  std::atomic<int> upkeeps_{0};
  std::atomic<bool> firewallFails_{false};
};

TEST_F(LanLoop, TheHelloCarriesTheStateAddressesAndTheCertificateKeptInLanPem) {
  start();
  ASSERT_TRUE(publishes("ok"));
  auto kept = lanCert((dir_ / "lan.pem").string());
  ASSERT_TRUE(kept.ok());
  auto info = hello();
  EXPECT_EQ(info.Lan, "ok");
  EXPECT_EQ(info.LanAddrs, (std::vector<std::string>{"198.18.0.2", "2001:db8::2"}));
  EXPECT_EQ(info.LanPort, port_);
  EXPECT_EQ(info.LanCert, kept->fingerprint);
  EXPECT_EQ(info.LanPeer, neighbourID());
  EXPECT_EQ(logs_->withMessage("LAN direct").size(), 1u);
  nextRound();
  // A second round has passed and the count is still 1: a successful upkeep is not repeated at the
  // next 60 s wake-up.
  EXPECT_TRUE(within(2s, [&] { return upkeeps_ == 1; }));
  EXPECT_EQ(logs_->withMessage("LAN direct").size(), 1u) << "nothing changed, nothing said";
}

TEST_F(LanLoop, ARestartKeepsTheCertificateUnlessLanPemWasDeleted) {
  start();
  ASSERT_TRUE(publishes("ok"));
  const std::string first = lan_->published().fp;
  stop();
  start();
  ASSERT_TRUE(publishes("ok"));
  EXPECT_EQ(lan_->published().fp, first);
  stop();
  fs::remove(dir_ / "lan.pem");
  start();
  ASSERT_TRUE(publishes("ok"));
  EXPECT_NE(lan_->published().fp, first);
  EXPECT_EQ(hello().LanCert, lan_->published().fp);
}

TEST_F(LanLoop, AFailedFirewallUpkeepReadsRuleMissingAndIsRetriedAfterFiveMinutes) {
  // Set before start(), because the first upkeep runs as soon as the loop does.
  firewallFails_ = true;
  start();
  ASSERT_TRUE(publishes("firewall rule missing"));
  for (int round = 0; round < 5; ++round) nextRound();  // 300 s: not more than 300 yet
  EXPECT_EQ(upkeeps_, 1);
  firewallFails_ = false;
  // The sixth round comes at 360 s, the first wake-up that lies more than 300 s after the failed
  // upkeep.
  nextRound();
  EXPECT_TRUE(publishes("ok"));
  EXPECT_EQ(upkeeps_, 2);
}

TEST_F(LanLoop, ABusyPortIsReportedAndTriedAgainEveryMinute) {
  asio::io_context other;
  auto taken = std::make_unique<asio::ip::tcp::acceptor>(
      other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  start();
  ASSERT_TRUE(publishes("port " + std::to_string(port_) + " busy"));
  EXPECT_FALSE(hello().LanCert.empty()) << "the fingerprint goes out while the listener is down";
  // Destroying the acceptor closes its socket and frees the port for the next attempt.
  taken.reset();
  nextRound();
  EXPECT_TRUE(publishes("ok"));
}

}  // namespace
}  // namespace dorv::agent::lan::testing
