/*
 * Checks the simulated service manager through the ServiceControl interface. The first test takes
 * a service through its whole life and checks the code returned for each call made in the wrong
 * state, so its steps depend on their order. The second gives a service a real process to run, and
 * checks that the reported state follows that process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

ServiceSettings agentSettings() {
  return {"DORVAgent", "DORV Agent", "Shares USB devices", ServiceType::OwnProcess, StartType::Auto,
          ErrorControl::Normal, "C:\\Program Files\\DORV\\dorv-agent.exe"};
}

TEST(SimServices, ManagerCodes) {
  testing::SimWorld pc;
  ServiceControl& scm = *pc.host().services;
  EXPECT_TRUE(scm.query("DORVAgent").error().isSys(win::kServiceDoesNotExist));
  ASSERT_FALSE(scm.create(agentSettings()));
  EXPECT_TRUE(scm.create(agentSettings()).isSys(win::kServiceExists));
  // Service names ignore letter case, so this finds the service created above and fails only
  // because it is not running.
  EXPECT_TRUE(scm.stop("dorvagent").isSys(win::kServiceNotActive));
  ASSERT_FALSE(scm.start("DORVAGENT"));
  EXPECT_TRUE(scm.start("DORVAgent").isSys(win::kServiceAlreadyRunning));
  EXPECT_EQ(scm.query("DORVAgent")->state, ServiceState::Running);
  ASSERT_FALSE(scm.setRecovery("DORVAgent", {{5000ms, 30000ms}, 86400s}));
  // The empty optional leaves the binary path as it was, which the comparison below confirms.
  ASSERT_FALSE(scm.setConfig("DORVAgent", StartType::Demand, std::nullopt));
  auto cfg = scm.config("DORVAgent");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->start, StartType::Demand);
  EXPECT_EQ(cfg->binaryPath, agentSettings().binaryPath);
  EXPECT_EQ(pc.state("services.json")["DORVAgent"]["recovery"]["delays_ms"], nlohmann::json({5000, 30000}));
  ASSERT_FALSE(scm.remove("DORVAgent"));
  EXPECT_TRUE(scm.remove("DORVAgent").isSys(win::kServiceDoesNotExist));
}

TEST(SimServices, DaemonServiceRunsARealProcess) {
  testing::SimWorld pc;
  pc.editState("services.json", [](auto& doc) {
    // State 1 is stopped, so the process starts only with the start call below.
    doc["sleeper"] = {{"type", "own"}, {"start", 3}, {"state", 1}, {"daemon", {"/bin/sleep", "30"}}};
  });
  ServiceControl& scm = *pc.host().services;
  ASSERT_FALSE(scm.start("sleeper"));
  auto st = scm.query("sleeper");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceState::Running);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(st->pid), 0), 0);

  // A daemon that died reads as stopped and can be started again.
  ::kill(static_cast<pid_t>(st->pid), SIGKILL);
  // The kill takes effect asynchronously, so the state is polled for up to about a second.
  for (int i = 0; i < 100 && scm.query("sleeper")->state != ServiceState::Stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(scm.query("sleeper")->state, ServiceState::Stopped);
  ASSERT_FALSE(scm.start("sleeper"));
  ASSERT_FALSE(scm.stop("sleeper"));
  EXPECT_EQ(scm.query("sleeper")->state, ServiceState::Stopped);
}

}  // namespace
}  // namespace dorv::plat
