#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <optional>
#include <fstream>

#include "agent/state/data_files.h"
#include "app/agent/config.h"
#include "app/agent/run_agent.h"
#include "base/files.h"
#include "support/background_run.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::app {
namespace {

using dorv::testing::BackgroundRun;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;

class RunAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dorv-run-agent-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("DORV_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DORV_DIR");
    std::filesystem::remove_all(dir_);
  }
  // agent.json with a token for `server`, so the agent dials it at once.
  static void configureFor(const WsTestServer& server) {
    Config cfg;
    cfg.Server = server.baseUrl();
    cfg.Token = "tok";
    ASSERT_FALSE(saveConfig(cfg));
  }
  // runAgent on `agent`, configured for `server`; true once the server took its connection.
  static Task<bool> connectedRun(asio::any_io_executor ex, WsTestServer& server, BackgroundRun& agent) {
    configureFor(server);
    agent.start(ex, runAgent);
    co_return co_await dorv::testing::eventually([&] { return server.accepted == 1; });
  }
  std::filesystem::path dir_;
};

// Follows one removal through: the dial with tok is refused with 410, registration returns tok2,
// and the second dial is accepted. The saved file must then hold the new token, keep ShareOnly and
// have lost the server's trailing slash.
TEST_F(RunAgent, RemovedComputerForgetsItsTokenAndPairsAgain) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.refuseStatus = 410;
    // The server registers the computer anew and accepts its new token from then on.
    server.http = [&server](const WsTestServer::Request& r) {
      if (r.target != "/v1/anon/register") return WsTestServer::Answer{404, ""};
      // Cleared before the registration is answered, so the dial that follows with the new token
      // is accepted.
      server.refuseStatus = 0;
      return WsTestServer::Answer{201, R"({"token":"tok2","machine":"m2","name":"PC"})"};
    };
    Config cfg;
    cfg.Server = server.baseUrl() + "/";
    cfg.Token = "tok";
    cfg.ShareOnly = true;
    CO_ASSERT_FALSE(saveConfig(cfg));
    std::ofstream(dir_ / "machine.json") << R"({"machine":"m1"})";

    auto ctx = Context::background().withCancel();
    std::optional<Error> done;
    // The detached task refers to done and ctx on this frame, so the test cancels it and waits for
    // done before returning.
    asio::co_spawn(ex, [&]() -> Task<void> { done = co_await runAgent(ctx); }, asio::detached);
    CO_ASSERT_TRUE(co_await dorv::testing::eventually([&] { return server.accepted == 1; }));
    CO_ASSERT_TRUE(server.upgrades.size() == 2u);
    EXPECT_EQ(server.upgrades[1].headers["authorization"], "Bearer tok2");
    auto after = loadConfig();
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(after->Server, server.baseUrl());
    EXPECT_EQ(after->Token, "tok2");
    EXPECT_TRUE(after->ShareOnly);
    ctx.cancel();
    CO_ASSERT_TRUE(co_await dorv::testing::eventually([&] { return done.has_value(); }));
    server.stop();
  });
}

TEST_F(RunAgent, StopsWithTheContextAndOnUnreadableConfig) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    BackgroundRun agent;
    CO_ASSERT_TRUE(co_await connectedRun(ex, server, agent));
    CO_ASSERT_TRUE(co_await agent.stop());
    EXPECT_TRUE(agent.result->is(kCanceled)) << agent.result->message();

    std::ofstream(dir_ / "agent.json") << "{not json";
    Error bad = co_await runAgent(Context::background());
    EXPECT_TRUE(bad);
    server.stop();
  });
}

// The driver components are the service's to keep: a console run leaves them alone.
TEST_F(RunAgent, OnlyTheServiceKeepsTheDriverComponents) {
  agent::setMachineFilePath((dir_ / "machine.json").string());
  for (const bool asService : {false, true}) {
    SCOPED_TRACE(asService ? "service" : "console");
    std::filesystem::remove(dir_ / "components.json");
    if (asService) ::setenv("DORV_SIM_SERVICE", "1", 1);
    runTask([&](auto ex) -> Task<void> {
      WsTestServer server(ex);
      BackgroundRun agent;
      CO_ASSERT_TRUE(co_await connectedRun(ex, server, agent));
      // The keeper writes its file as it starts, before the agent dials.
      std::function<bool()> written = [&] { return std::filesystem::exists(dir_ / "components.json"); };
      const auto limit = asService ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500);
      const bool kept = co_await dorv::testing::eventually(written, limit);
      EXPECT_EQ(kept, asService);
      CO_ASSERT_TRUE(co_await agent.stop());
      server.stop();
    });
    ::unsetenv("DORV_SIM_SERVICE");
  }
  agent::setMachineFilePath("");
}

}  // namespace
}  // namespace dorv::app
