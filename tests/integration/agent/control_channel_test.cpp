#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <set>

#include "agent/apps/watched_apps.h"
#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "agent/local_state/local_state.h"
#include "agent/update/self_update.h"
#include "base/clock.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_received.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::advanceToNext;
using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::LogCapture;
using dorv::testing::received;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using dorv::testing::WsTestServer;
using namespace std::chrono_literals;
using std::chrono::seconds;

// A machine whose running programs the test decides.
struct FakeMachine {
  std::mutex mu;
  std::set<std::string> running;

  // The third closure keeps a raw pointer to this object, so the machine must outlive the agent.
  // It reads the set anew at each call, under the lock, so a program started later shows in the
  // next scan.
  HostFacts facts() {
    return HostFacts{[] { return std::string("pc-1"); }, [] { return std::string("10.0.19045"); },
                     [this]() -> Result<std::set<std::string>> {
                       std::lock_guard lock(mu);
                       return running;
                     }};
  }
  void start(const std::string& name) {
    std::lock_guard lock(mu);
    running.insert(name);
  }
};

// What the local files and the other subsystems were told.
struct Recorder final : Subsystem {
  int rotations = 0;
  std::vector<std::string> machineFiles;
  std::vector<AccountSettings> welcomes;

  // These callbacks record instead of writing and point back at this recorder, which must outlive
  // whoever holds them; the fixture keeps it alive with its shared_ptr.
  LocalFiles files() {
    LocalFiles f;
    f.rotateClaim = [this] {
      ++rotations;
      return true;
    };
    f.writeMachineFile = [this](std::string_view server, std::string_view machine, std::string_view,
                                std::string_view account) {
      machineFiles.push_back(std::string(server) + " " + std::string(machine) + " " + std::string(account));
    };
    f.writeRequestFile = [](std::string_view) {};
    f.addIdentity = [](proto::Info&) {};
    return f;
  }
  Task<void> welcome(const proto::Msg&, const AccountSettings& settings) override {
    welcomes.push_back(settings);
    co_return;
  }
};

// The agent's Run in the background.
struct Running : dorv::testing::BackgroundRun {
  void start(asio::any_io_executor ex, std::shared_ptr<Agent> agent) {
    BackgroundRun::start(ex, [agent](Context ctx) { return agent->Run(ctx); });
  }
};

class ControlChannel : public ::testing::Test {
 protected:
  // The current server is set through a free function and outlives the fixture, so it is reset
  // here to keep one test's address from reaching the next.
  void TearDown() override { setCurrentServer(""); }

  // The core with the subsystems the control channel feeds.
  std::shared_ptr<Agent> agentFor(asio::any_io_executor ex, AgentConfig cfg) {
    // One recorder plays two parts: its callbacks stand in for LocalState's files, and it is added
    // as a subsystem itself, which is how it hears of welcomes.
    auto agent = Agent::New(ex, std::move(cfg), machine.facts());
    agent->add(std::make_shared<LocalState>(*agent, recorder->files()));
    agent->add(std::make_shared<WatchedApps>(*agent));
    agent->add(recorder);
    return agent;
  }

  // The agent for `server`, run by `run`; null unless the server took its connection.
  Task<std::shared_ptr<Agent>> connectedAgent(asio::any_io_executor ex, WsTestServer& server, Running& run) {
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "t"});
    run.start(ex, agent);
    if (!co_await eventually([&] { return server.accepted == 1; })) co_return nullptr;
    co_return agent;
  }

  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  FakeMachine machine;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Waits until the agent has logged `n` reconnect waits.
Task<bool> downTimes(LogCapture& logs, size_t n) {
  // The number is a total since the capture began, not a count of new waits, so a test with
  // several drops passes 1, 2, 3. The log is held by reference and must stay alive until this task
  // ends.
  std::function<bool()> logged = [&logs, n] {
    return logs.withMessage("control channel down, reconnecting").size() >= n;
  };
  co_return co_await eventually(logged);
}

std::vector<timing::Duration> reconnectWaits(LogCapture& logs) {
  std::vector<timing::Duration> out;
  for (const auto& r : logs.withMessage("control channel down, reconnecting")) {
    out.push_back(std::get<timing::Duration>(*LogCapture::attr(r, "in")));
  }
  return out;
}

// A text that does not decode still takes a place in the list, so a comparison with the whole list
// also notices malformed messages.
std::vector<std::string> typesReceived(const WsTestServer& server) {
  std::vector<std::string> out;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    out.push_back(m ? m->Type : "undecodable");
  }
  return out;
}

// Eight dials make two full rounds of the four candidates, with seven waits between them. The
// waits double from 1 s to 16 s, and the next is 30 s instead of 32 s, where it stays. Starting
// over at the first candidate does not reset them.
TEST_F(ControlChannel, FailingCandidatesRotateWithGrowingWaits) {
  runTask([&](auto ex) -> Task<void> {
    // A maker's legacy host has four candidates; none answers.
    auto agent = agentFor(ex, {.Server = "https://dorv.kestram.com/", .Token = "t"});
    std::vector<std::string> dialled;
    // Fails each dial without touching the network. The recorded URL shows that https became wss,
    // the trailing slash was dropped and /v1/agent was added.
    agent->setDialer([&](Context, std::string url, net::WsDialOptions) -> Task<net::WsDial> {
      dialled.push_back(url);
      co_return net::WsDial{nullptr, Error::make("dial tcp: connection refused"), 0};
    });
    Running run;
    run.start(ex, agent);
    while (dialled.size() < 8) CO_ASSERT_TRUE(co_await advanceToNext(*clock));
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_TRUE(run.result->is(kCanceled));
    EXPECT_EQ(dialled, (std::vector<std::string>{
                           "wss://dorv.kestram.com/v1/agent", "wss://link2.linkvane.com/v1/agent",
                           "wss://link.linkvane.com/v1/agent", "wss://usb.kestram.com/v1/agent",
                           "wss://dorv.kestram.com/v1/agent", "wss://link2.linkvane.com/v1/agent",
                           "wss://link.linkvane.com/v1/agent", "wss://usb.kestram.com/v1/agent"}));
    auto waits = reconnectWaits(*logs);
    // The eighth failed dial may have logged its own wait before the stop took effect, so at least
    // seven are required and just the first seven are compared.
    CO_ASSERT_TRUE(waits.size() >= 7u);
    waits.resize(7);
    EXPECT_EQ(waits, (std::vector<timing::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                    seconds(16), seconds(30), seconds(30)}));
    EXPECT_GE(agent->reconnects(), 7);
    EXPECT_FALSE(agent->connectedOnce());
  });
}

// An upgrade answered with 503 is handled as a refused token and gets a 300 s wait, where an
// ordinary failed dial would start with 1 s.
TEST_F(ControlChannel, RefusedTokenWaitsFiveMinutes) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 503;
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "t"});
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await downTimes(*logs, 1));
    clock->advance(seconds(299));
    // The agent reacts in real time even though the clock is manual. This pause gives a dial that
    // came too early, at 299 s, the chance to show up before the count is checked.
    co_await dorv::testing::realPause(std::chrono::milliseconds(50));
    EXPECT_EQ(server.upgrades.size(), 1u);
    clock->advance(seconds(1));
    CO_ASSERT_TRUE(co_await eventually([&] { return server.upgrades.size() >= 2; }));
    CO_ASSERT_TRUE(co_await run.stop());
    auto down = logs->withMessage("control channel down, reconnecting");
    CO_ASSERT_FALSE(down.empty());
    EXPECT_EQ(std::get<timing::Duration>(*LogCapture::attr(down[0], "in")), seconds(300));
    EXPECT_EQ(std::get<std::string>(*LogCapture::attr(down[0], "err")),
              "REFUSED: machine token not accepted: HTTP 503");
    server.stop();
  });
}

// Status 410 is final: Run returns kMachineRevoked after one attempt. The clock is never moved
// here, so a reconnect wait would keep the awaited Run from returning.
TEST_F(ControlChannel, RevokedComputerEndsRun) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 410;
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "t"});
    Error result = co_await agent->Run(Context::background());
    EXPECT_TRUE(result.is(kMachineRevoked)) << result.message();
    EXPECT_EQ(server.upgrades.size(), 1u);
    server.stop();
  });
}

// A server that accepts and stays silent must not hold the agent for good: the dial is given up
// after 30 s, and after a 1 s wait the second candidate is tried.
TEST_F(ControlChannel, SilentServerIsLeftForTheNextCandidate) {
  runTask([&](auto ex) -> Task<void> {
    // The first candidate accepts TCP and then says nothing, not even TLS.
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Keeps the accepted socket open for the whole test; closing it would fail the dial at once
    // and leave the deadline unproved.
    asio::ip::tcp::socket held(ex);
    silent.async_accept(held, [](const boost::system::error_code&) {});
    WsTestServer server(ex);
    auto agent = agentFor(ex, {.Server = "https://dorv.kestram.com", .Token = "t"});
    agent->setDialer([&](Context ctx, std::string url, net::WsDialOptions o) -> Task<net::WsDial> {
      // Keeps the agent's choice of candidate but sends it to a loopback port. With wss, the first
      // one starts a TLS handshake that gets no answer; the others reach the test server over
      // plain ws.
      const bool first = url == "wss://dorv.kestram.com/v1/agent";
      std::string local = (first ? "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port())
                                 : "ws://127.0.0.1:" + std::to_string(server.port())) +
                          "/v1/agent";
      net::WsDial d = co_await net::dialWebSocket(ctx, local, o);
      co_return d;
    });
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return held.is_open(); }));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(30)));
    CO_ASSERT_TRUE(co_await downTimes(*logs, 1));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 1; }));
    auto down = logs->withMessage("control channel down, reconnecting");
    EXPECT_TRUE(std::get<std::string>(*LogCapture::attr(down[0], "err")).find("deadline") != std::string::npos)
        << std::get<std::string>(*LogCapture::attr(down[0], "err"));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// A connection that was up and then closed sends the agent back to the first candidate, not on to
// the next. Ten seconds of uptime do not reset the backoff: the waits still grow from 1 to 2 to 4
// s.
TEST_F(ControlChannel, ClosedConnectionIsRedialledOnTheFirstCandidate) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.closeAfter = seconds(10);
    auto agent = agentFor(ex, {.Server = "https://link.linkvane.com", .Token = "t"});
    std::vector<std::string> dialled;
    agent->setDialer([&](Context ctx, std::string url, net::WsDialOptions o) -> Task<net::WsDial> {
      dialled.push_back(url);
      if (url != "wss://link.linkvane.com/v1/agent") co_return net::WsDial{nullptr, Error::make("unreachable"), 0};
      std::string local = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/agent";
      net::WsDial d = co_await net::dialWebSocket(ctx, local, o);
      co_return d;
    });
    Running run;
    run.start(ex, agent);
    // Each connection is closed by the server 10 s after it came; the agent waits 1, 2, 4 s.
    for (int connection = 1; connection <= 3; ++connection) {
      // This server sends no welcome, so a connection brings one hello. Seeing the next one proves
      // the session is under way before its 10 s are run down.
      CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "hello").size() == size_t(connection); }));
      CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(10)));
      CO_ASSERT_TRUE(co_await downTimes(*logs, connection));
      CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, reconnectWaits(*logs).back()));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted >= 4; }));
    CO_ASSERT_TRUE(co_await run.stop());
    for (const auto& url : dialled) EXPECT_EQ(url, "wss://link.linkvane.com/v1/agent");
    auto waits = reconnectWaits(*logs);
    CO_ASSERT_TRUE(waits.size() >= 3u);
    waits.resize(3);
    EXPECT_EQ(waits, (std::vector<timing::Duration>{seconds(1), seconds(2), seconds(4)}));
    EXPECT_EQ(currentServer(), "https://link.linkvane.com");
    EXPECT_EQ(logs->withMessage("connected").size(), static_cast<size_t>(server.accepted));
    server.stop();
  });
}

constexpr const char* kWelcome =
    R"({"v":1,"type":"welcome","machine":"m1","account":"acme","name":"pc","roles":true,"lenient":true})";

// Two welcomes arrive on each connection, yet the claim is rotated once for it: the total is 1
// after the first connection and 2 after the second. Both welcomes still reach the subsystems.
TEST_F(ControlChannel, HelloThenOneClaimRotationPerConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{kWelcome, kWelcome}; };
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "tok"});
    Running run;
    run.start(ex, agent);
    // With a welcome the server sees a second hello on the same connection; without one, as in
    // UnknownTypeDoesNothing, there is just one.
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "hello").size() >= 2; }));
    CO_ASSERT_TRUE(co_await eventually([&] { return recorder->welcomes.size() == 2; }));
    EXPECT_EQ(recorder->rotations, 1);
    auto hello = received(server, "hello").at(0);
    EXPECT_EQ(hello.V, 1);
    CO_ASSERT_TRUE(hello.Info.has_value());
    EXPECT_EQ(hello.Info->Name, "pc-1");
    EXPECT_EQ(hello.Info->OS, "windows/amd64 10.0.19045");
    EXPECT_EQ(hello.Info->Version, "0.6.49");
    EXPECT_TRUE(hello.Info->Files);
    EXPECT_EQ(server.upgrades.at(0).headers["authorization"], "Bearer tok");
    EXPECT_EQ(recorder->machineFiles.at(0), server.baseUrl() + " m1 acme");

    server.drop();
    CO_ASSERT_TRUE(co_await downTimes(*logs, 1));
    clock->advance(seconds(1));
    CO_ASSERT_TRUE(co_await eventually([&] { return recorder->rotations == 2; }));
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_EQ(server.accepted, 2);
    EXPECT_EQ(recorder->rotations, 2);
    server.stop();
  });
}

TEST_F(ControlChannel, OnlyAConnectionProvesTheBuildHealthy) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 503;
    update::HealthySignal healthy;
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "tok"});
    update::UpdateSetup setup;
    setup.healthy = &healthy;
    agent->add(std::make_shared<update::SelfUpdate>(*agent, update::Workload{}, setup));
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await downTimes(*logs, 1));
    EXPECT_FALSE(healthy.marked()) << "a refused dial proves nothing";
    server.refuseStatus = 0;
    CO_ASSERT_TRUE(co_await advanceToNext(*clock));
    CO_ASSERT_TRUE(co_await eventually([&] { return healthy.marked(); }));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ControlChannel, WelcomeWithoutRolesKeepsRolesAndLenient) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    Running run;
    auto agent = co_await connectedAgent(ex, server, run);
    CO_ASSERT_TRUE(agent);
    auto& told = recorder->welcomes;

    server.sendText(R"({"type":"welcome","lenient":true,"share_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return told.size() == 1; }));
    EXPECT_FALSE(told[0].exporterOff);
    EXPECT_FALSE(agent->settings().welcomed);
    EXPECT_FALSE(agent->settings().lenient);
    EXPECT_FALSE(told[0].lenient);

    server.sendText(R"({"type":"welcome","roles":true,"lenient":true,"share_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return told.size() == 2; }));
    EXPECT_TRUE(told[1].exporterOff);
    EXPECT_FALSE(told[1].importerOff);
    EXPECT_TRUE(agent->settings().welcomed);
    EXPECT_TRUE(agent->settings().lenient);

    server.sendText(R"({"type":"welcome","recv_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return told.size() == 3; }));
    EXPECT_TRUE(told[2].exporterOff);
    EXPECT_FALSE(told[2].importerOff);
    EXPECT_TRUE(agent->settings().lenient);
    EXPECT_TRUE(told[2].lenient);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// Watched names are matched after trimming and lowercasing, so " Notepad.EXE " finds the running
// notepad.exe. Of the others, bash runs but is not watched and calc.exe is watched but not
// running, so neither is reported.
TEST_F(ControlChannel, AppsRunningIsSentOnChangeOnly) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) {
      return std::vector<std::string>{R"({"type":"welcome","apps":[" Notepad.EXE ","calc.exe"]})"};
    };
    auto agent = agentFor(ex, {.Server = server.baseUrl(), .Token = "t"});
    Running run;
    run.start(ex, agent);
    // The first report goes out even though it is empty, which tells the server that no watched
    // program runs.
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "apps.running").size() == 1; }));
    EXPECT_TRUE(received(server, "apps.running")[0].Apps.empty());

    machine.start("notepad.exe");
    machine.start("bash");
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(3)));
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "apps.running").size() == 2; }));
    EXPECT_EQ(received(server, "apps.running")[1].Apps, std::vector<std::string>{"notepad.exe"});

    // Passes with nothing changing send nothing more (six, so that no keep-alive ping, whose
    // pong comes in real time, falls among them).
    for (int pass = 0; pass < 6; ++pass) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(3)));
    EXPECT_EQ(received(server, "apps.running").size(), 2u);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ControlChannel, UnknownTypeDoesNothing) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{R"({"v":1,"type":"no.such.type","session":"s"})"}; };
    Running run;
    auto agent = co_await connectedAgent(ex, server, run);
    CO_ASSERT_TRUE(agent);
    // Past the first keep-alive: the connection stays, nothing but the hello is sent.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(20)));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(3)));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(typesReceived(server), std::vector<std::string>{"hello"});
    EXPECT_EQ(recorder->rotations, 0);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ControlChannel, BadMessagesEndTheConnection) {
  struct Case {
    const char* name;
    bool binary;
    std::string message;
  };
  const Case cases[] = {
      {"over 1 MiB", false, R"({"type":"x","body":")" + std::string(1 << 20, 'a') + R"("})"},
      {"not JSON", false, "{nope"},
      {"binary", true, R"({"type":"welcome"})"},
  };
  for (const auto& c : cases) {
    runTask([&](auto ex) -> Task<void> {
      WsTestServer server(ex);
      Running run;
      auto agent = co_await connectedAgent(ex, server, run);
      CO_ASSERT_TRUE(agent);
      c.binary ? server.sendBinary(c.message) : server.sendText(c.message);
      EXPECT_TRUE(co_await advanceWhenWaiting(*clock, seconds(1))) << c.name;
      EXPECT_TRUE(co_await eventually([&] { return server.accepted == 2; })) << c.name;
      CO_ASSERT_TRUE(co_await run.stop());
      server.stop();
    });
  }
}

TEST_F(ControlChannel, MissedPongEndsTheConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.answerPings = false;
    Running run;
    auto agent = co_await connectedAgent(ex, server, run);
    CO_ASSERT_TRUE(agent);
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(20)));  // the ping goes out
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(15)));  // no pong within 15 s
    CO_ASSERT_TRUE(co_await downTimes(*logs, 1));
    EXPECT_FALSE(logs->withMessage("control channel: no pong").empty());
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted >= 2; }));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
