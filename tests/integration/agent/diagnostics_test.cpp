// Diagnostics over a control channel to a scripted server: the driver doctor is logged whether
// or not diagnostic mode is on, but metrics and the log go out only in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/control/agent.h"
#include "agent/diag/diagnostics.h"
#include "base/clock.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using namespace std::chrono_literals;

size_t countOf(const WsTestServer& server, std::string_view type) {
  size_t n = 0;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    if (m && m->Type == type) ++n;
  }
  return n;
}

TEST(Diagnostics, OnlyDiagnosticModeSendsMetricsAndTheLog) {
  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  const std::string logFile = ::testing::TempDir() + "/diagnostics-test.log";
  std::ofstream(logFile, std::ios::binary | std::ios::trunc) << "the agent's log\n";
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{R"({"type":"welcome","roles":true})"}; };
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"});
    agent->add(std::make_shared<Diagnostics>(*agent, DiagSources{.logPath = [logFile] { return logFile; }}));
    dorv::testing::BackgroundRun run;
    run.start(ex, [agent](Context ctx) { return agent->Run(ctx); });
    CO_ASSERT_TRUE(co_await eventually([&] { return countOf(server, "hello") == 1; }));
    CO_ASSERT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, 30s));
    CO_ASSERT_TRUE(co_await eventually([&] { return logs->withMessage("driver doctor").size() == 1; }));
    server.sendText(R"({"type":"diag.logreq"})");
    co_await dorv::testing::realPause(500ms);
    EXPECT_EQ(countOf(server, "diag.metrics"), 0u);
    EXPECT_EQ(countOf(server, "diag.log"), 0u);

    server.sendText(R"({"type":"welcome","diag":true})");
    CO_ASSERT_TRUE(co_await eventually([&] { return agent->settings().diag; }));
    server.sendText(R"({"type":"diag.logreq"})");
    CO_ASSERT_TRUE(co_await eventually([&] { return countOf(server, "diag.log") == 1; }));
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      if (m && m->Type == "diag.log") {
        EXPECT_EQ(m->Body, "the agent's log\n");
      }
    }
    CO_ASSERT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, 300s));
    CO_ASSERT_TRUE(co_await eventually([&] { return countOf(server, "diag.metrics") == 1; }));
    EXPECT_EQ(logs->withMessage("driver doctor").size(), 1u) << "the same report is not logged again";
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
  std::filesystem::remove(logFile);
}

}  // namespace
}  // namespace dorv::agent
