#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <set>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::eventually;
using dorv::testing::LogCapture;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using dorv::testing::WsTestServer;
using namespace std::chrono_literals;
using std::chrono::seconds;

// A machine whose running programs the test decides.
struct FakeMachine {
  std::mutex mu;
  std::set<std::string> running;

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

// What the subsystems behind the welcome hooks were told.
struct HookLog {
  int rotations = 0;
  std::vector<std::pair<bool, bool>> rolesOff;
  std::vector<bool> allowLenient;
  std::vector<std::string> machineFiles;

  AgentHooks hooks() {
    AgentHooks h;
    h.rotateClaim = [this] {
      ++rotations;
      return Error();
    };
    h.setRolesOff = [this](bool e, bool i) { rolesOff.emplace_back(e, i); };
    h.setAllow = [this](const std::vector<std::string>&, bool lenient) { allowLenient.push_back(lenient); };
    h.writeMachineFile = [this](const std::string& server, const std::string& machine,
                                const std::string&, const std::string& account) {
      machineFiles.push_back(server + " " + machine + " " + account);
      return Error();
    };
    return h;
  }
};

class ControlChannel : public ::testing::Test {
 protected:
  // Fast enough for 300-second waits, slow enough that a loaded machine still answers the
  // 15-second pong in time.
  void SetUp() override { timing::setScale(200); }
  void TearDown() override {
    timing::setScale(1);
    setCurrentServer("");
  }

  ScopedLogCapture logs;
  FakeMachine machine;
  HookLog hookLog;
};

std::vector<timing::Duration> reconnectWaits(LogCapture& logs) {
  std::vector<timing::Duration> out;
  for (const auto& r : logs.withMessage("control channel down, reconnecting")) {
    out.push_back(std::get<timing::Duration>(*LogCapture::attr(r, "in")));
  }
  return out;
}

std::vector<std::string> typesReceived(const WsTestServer& server) {
  std::vector<std::string> out;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    out.push_back(m ? m->Type : "undecodable");
  }
  return out;
}

std::vector<proto::Msg> received(const WsTestServer& server, std::string_view type) {
  std::vector<proto::Msg> out;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    if (m && m->Type == type) out.push_back(*m);
  }
  return out;
}

// The agent's Run in the background.
struct Running : dorv::testing::BackgroundRun {
  void start(asio::any_io_executor ex, std::shared_ptr<Agent> agent) {
    BackgroundRun::start(ex, [agent](Context ctx) { return agent->Run(ctx); });
  }
};

TEST_F(ControlChannel, FailingCandidatesRotateWithGrowingWaits) {
  runTask([&](auto ex) -> Task<void> {
    // A maker's legacy host has four candidates; none answers.
    auto agent = Agent::New(ex, {.Server = "https://dorv.kestram.com/", .Token = "t"}, machine.facts());
    std::vector<std::string> dialled;
    agent->setDialer([&](Context, std::string url, net::WsDialOptions) -> Task<net::WsDial> {
      dialled.push_back(url);
      co_return net::WsDial{nullptr, Error::make("dial tcp: connection refused"), 0};
    });
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return dialled.size() >= 8; }));
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_TRUE(run.result->is(kCanceled));
    dialled.resize(8);
    EXPECT_EQ(dialled, (std::vector<std::string>{
                           "wss://dorv.kestram.com/v1/agent", "wss://link2.linkvane.com/v1/agent",
                           "wss://link.linkvane.com/v1/agent", "wss://usb.kestram.com/v1/agent",
                           "wss://dorv.kestram.com/v1/agent", "wss://link2.linkvane.com/v1/agent",
                           "wss://link.linkvane.com/v1/agent", "wss://usb.kestram.com/v1/agent"}));
    auto waits = reconnectWaits(*logs);
    CO_ASSERT_TRUE(waits.size() >= 7u);
    waits.resize(7);
    EXPECT_EQ(waits, (std::vector<timing::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                    seconds(16), seconds(30), seconds(30)}));
    EXPECT_GE(agent->reconnects(), 7);
    EXPECT_FALSE(agent->connectedOnce());
  });
}

TEST_F(ControlChannel, RefusedTokenWaitsFiveMinutes) {
  timing::setScale(20000);
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 503;
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts());
    Running run;
    run.start(ex, agent);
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

TEST_F(ControlChannel, RevokedComputerEndsRun) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 410;
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts());
    Error result = co_await agent->Run(Context::background().withTimeout(seconds(1000)));
    EXPECT_TRUE(result.is(kMachineRevoked)) << result.message();
    EXPECT_EQ(server.upgrades.size(), 1u);
    server.stop();
  });
}

TEST_F(ControlChannel, ClosedConnectionIsRedialledOnTheFirstCandidate) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.closeAfter = seconds(10);
    auto agent = Agent::New(ex, {.Server = "https://link.linkvane.com", .Token = "t"}, machine.facts());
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

TEST_F(ControlChannel, HelloThenOneClaimRotationPerConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{kWelcome, kWelcome}; };
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "tok"}, machine.facts(), hookLog.hooks());
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "hello").size() >= 2; }));
    EXPECT_EQ(hookLog.rotations, 1);
    auto hello = received(server, "hello").at(0);
    EXPECT_EQ(hello.V, 1);
    CO_ASSERT_TRUE(hello.Info.has_value());
    EXPECT_EQ(hello.Info->Name, "pc-1");
    EXPECT_EQ(hello.Info->OS, "windows/amd64 10.0.19045");
    EXPECT_EQ(hello.Info->Version, "0.6.49");
    EXPECT_TRUE(hello.Info->Files);
    EXPECT_EQ(server.upgrades.at(0).headers["authorization"], "Bearer tok");
    EXPECT_EQ(hookLog.machineFiles.at(0), server.baseUrl() + " m1 acme");

    server.drop();
    CO_ASSERT_TRUE(co_await eventually([&] { return hookLog.rotations == 2; }));
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_EQ(server.accepted, 2);
    EXPECT_EQ(hookLog.rotations, 2);
    server.stop();
  });
}

TEST_F(ControlChannel, WelcomeWithoutRolesKeepsRolesAndLenient) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts(), hookLog.hooks());
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 1; }));

    server.sendText(R"({"type":"welcome","lenient":true,"share_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return hookLog.allowLenient.size() == 1; }));
    EXPECT_TRUE(hookLog.rolesOff.empty());
    EXPECT_FALSE(agent->welcomed());
    EXPECT_FALSE(agent->lenient());
    EXPECT_FALSE(hookLog.allowLenient[0]);

    server.sendText(R"({"type":"welcome","roles":true,"lenient":true,"share_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return hookLog.allowLenient.size() == 2; }));
    EXPECT_EQ(hookLog.rolesOff, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_TRUE(agent->welcomed());
    EXPECT_TRUE(agent->lenient());

    server.sendText(R"({"type":"welcome","recv_off":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return hookLog.allowLenient.size() == 3; }));
    EXPECT_EQ(hookLog.rolesOff.size(), 1u);
    EXPECT_TRUE(agent->lenient());
    EXPECT_TRUE(hookLog.allowLenient[2]);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ControlChannel, AppsRunningIsSentOnChangeOnly) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) {
      return std::vector<std::string>{R"({"type":"welcome","apps":[" Notepad.EXE ","calc.exe"]})"};
    };
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts());
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "apps.running").size() == 1; }));
    EXPECT_TRUE(received(server, "apps.running")[0].Apps.empty());

    machine.start("notepad.exe");
    machine.start("bash");
    CO_ASSERT_TRUE(co_await eventually([&] { return received(server, "apps.running").size() == 2; }));
    EXPECT_EQ(received(server, "apps.running")[1].Apps, std::vector<std::string>{"notepad.exe"});

    // Many 3-second passes (scaled) with nothing changing send nothing more.
    co_await sleepFor(Context::background(), seconds(60));
    EXPECT_EQ(received(server, "apps.running").size(), 2u);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ControlChannel, UnknownTypeDoesNothing) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{R"({"v":1,"type":"no.such.type","session":"s"})"}; };
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts(), hookLog.hooks());
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 1; }));
    co_await sleepFor(Context::background(), seconds(30));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(typesReceived(server), std::vector<std::string>{"hello"});
    EXPECT_EQ(hookLog.rotations, 0);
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
      auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts());
      Running run;
      run.start(ex, agent);
      CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 1; }));
      c.binary ? server.sendBinary(c.message) : server.sendText(c.message);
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
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, machine.facts());
    Running run;
    run.start(ex, agent);
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted >= 2; }));
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_FALSE(logs->withMessage("control channel: no pong").empty());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
