// The agent's mDNS neighbours against python3-zeroconf, run by mdns_neighbours_test.sh inside a
// namespace of its own: zeroconf sees our announcement, and its announcement and goodbye go
// into and out of our neighbour table and dial order.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/mdns/neighbours.h"
#include "support/child_process.h"
#include "support/sim_world.h"
#include "support/wait_until.h"

namespace dorv::agent {
namespace {

using namespace std::chrono_literals;
using dorv::testing::ChildProcess;

const std::string kOurs = "0123456789abcdef";
const std::string kTheirs = "fedcba9876543210";

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return testing::waitUntil(done, limit, 20ms);
}

class MdnsNeighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here with `neighbours` still null and no thread started; TearDown
    // still runs and relies on that null.
    if (env("DORV_TEST_NETNS").empty()) GTEST_SKIP() << "runs inside a namespace of mdns_neighbours_test.sh";
    pc.setState("netifs.json", {{"netns", env("DORV_TEST_NETNS")}});
    auto net = pc.host().net;
    // The callback holds its own copy of `net`, because it can be called after SetUp has returned
    // and the local is gone.
    MdnsOptions options{.id = kOurs, .lanPort = 3242, .interfaces = [net] { return net->interfaces(); },
                        .ranges = net->lanRanges()};
    neighbours = std::make_shared<Neighbours>(io.get_executor(), options);
    // `stopped` turns true only once run() has returned, so a test that waits for it knows the
    // shutdown work inside run() is over.
    asio::co_spawn(io, [this]() -> Task<void> {
      co_await neighbours->run(ctx);
      stopped = true;
    }, asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (!neighbours) return;
    ctx.cancel();
    EXPECT_TRUE(within(5s, [&] { return stopped.load(); }));
    // The order matters: run() has to finish while the io thread still serves it, then dropping
    // the work guard lets io.run() return. Joining with the guard still held would block forever.
    work.reset();
    runner.join();
  }

  // Starts the zeroconf script in the peer's namespace; the first of `args` picks its mode:
  // browse, watch or announce.
  Result<std::unique_ptr<ChildProcess>> peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", env("DORV_TEST_PEER_NETNS"), "/usr/bin/python3",
                                     env("DORV_TEST_ZEROCONF")};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::start(argv);
  }

  dorv::testing::SimWorld pc;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  Context ctx = Context::background().withCancel();
  std::shared_ptr<Neighbours> neighbours;
  // Written on the io thread and read on the test's thread, hence atomic.
  std::atomic<bool> stopped{false};
};

TEST_F(MdnsNeighbours, ZeroconfSeesOurAnnouncement) {
  auto browse = peer({"browse", "10"});
  ASSERT_TRUE(browse.ok());
  ASSERT_EQ((*browse)->wait(20s), 0) << (*browse)->output();
  auto line = (*browse)->output();
  // Only the first line is parsed. With exceptions off, bad JSON gives a discarded value, which
  // the is_object() check below turns into a readable failure.
  auto seen = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << line;
  EXPECT_EQ(seen["name"], kOurs + "._dorv._tcp.local.");
  EXPECT_EQ(seen["port"], 3242);
  EXPECT_EQ(seen["server"], kOurs + ".local.");
  EXPECT_EQ(seen["ttl"], 120);
}

TEST_F(MdnsNeighbours, OurGoodbyeAtTheStopRemovesUsFromZeroconfsView) {
  auto watch = peer({"watch", "15"});
  ASSERT_TRUE(watch.ok());
  const std::string name = kOurs + "._dorv._tcp.local.";
  // The instance must be seen first, or a missing "removed" line later would say nothing about the
  // goodbye.
  ASSERT_TRUE(within(10s, [&] { return (*watch)->output().find("added " + name) != std::string::npos; }))
      << (*watch)->output();
  // TearDown cancels and waits again, which then finds `stopped` already true.
  ctx.cancel();
  ASSERT_TRUE(within(5s, [&] { return stopped.load(); }));
  // A goodbye, not its 120 s passing, makes zeroconf forget the instance within its 15 s.
  EXPECT_TRUE(within(10s, [&] { return (*watch)->output().find("removed " + name) != std::string::npos; }))
      << (*watch)->output();
}

TEST_F(MdnsNeighbours, ZeroconfsAnnouncementLeadsTheDialOrderUntilItsGoodbye) {
  const std::string ip = env("DORV_TEST_PEER_IP");
  const std::string stop = pc.root() + "/zeroconf-stop";
  auto announce = peer({"announce", kTheirs, "3242", ip, stop});
  ASSERT_TRUE(announce.ok());
  proto::Lan offer;
  offer.Addrs = {"198.18.7.7", ip};
  offer.Port = 3242;
  offer.Peer = kTheirs;
  EXPECT_TRUE(within(15s, [&] { return neighbours->table().addr(kTheirs, 3242, timing::now()) == ip; }))
      << (*announce)->output();
  EXPECT_EQ(neighbours->neighborFirst(offer), (std::vector<std::string>{ip, "198.18.7.7"}));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // wait below; the announcer got its path as the last argument.
  std::ofstream(stop).put('\n');
  EXPECT_TRUE(within(15s, [&] { return neighbours->table().addr(kTheirs, 3242, timing::now()).empty(); }))
      << (*announce)->output();
  EXPECT_EQ((*announce)->wait(10s), 0) << (*announce)->output();
  EXPECT_EQ(neighbours->neighborFirst(offer), offer.Addrs);
}

}  // namespace
}  // namespace dorv::agent
