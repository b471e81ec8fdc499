/*
 * Drives the service control interface against the real service manager. The lifecycle test
 * registers the helper program as a service, and that program hosts itself through the same
 * backend, so both the controlling and the hosted side are exercised. Start and stop are followed
 * by polling with waitFor, since a state change may complete after the call returns. The remaining
 * tests cover configuration changes, the error for unknown names and a process the service manager
 * did not start.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "test_support.h"
#include "platform/command_line.h"
#include "platform/host.h"

namespace dorv::plat {
namespace {

// Waits (bounded) until the service reaches `want`.
ServiceState waitFor(std::string_view name, ServiceState want) {
  // Also the answer when no query ever succeeds, so a result of Stopped does not prove that the
  // service exists.
  ServiceState last = ServiceState::Stopped;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto st = host().services->query(name);
    if (st) last = st->state;
    // Needs a successful query as well: last begins as Stopped, and without st a wait for Stopped
    // would end before anything was seen.
    if (st && last == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

class WinServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Clean-up only: a test that ended early may have left nothing to stop or remove.
    (void)host().services->stop(name_);
    // Windows only marks a running service for deletion, and its name stays taken until it has
    // stopped, so the wait comes before the removal.
    waitFor(name_, ServiceState::Stopped);
    (void)host().services->remove(name_);
  }
  ServiceControl& scm() { return *host().services; }
  const std::string name_ = "DorvWineTest" + std::to_string(::GetCurrentProcessId());
};

TEST_F(WinServiceTest, CreatedStartedQueriedStoppedAndDeleted) {
  // The service manager will launch the helper with "service" and this name, and the helper passes
  // the name on to runService.
  ServiceSettings settings{.name = name_,
                   .display = "DORV Wine test",
                   .description = "Runs the Windows backend's service host",
                   .start = StartType::Demand,
                   .binaryPath = joinCommandLine(testing::helperPath(), {"service", name_})};
  ASSERT_FALSE(scm().create(settings));
  EXPECT_TRUE(scm().create(settings).isSys(win::kServiceExists));

  auto cfg = scm().config(name_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->start, StartType::Demand);
  EXPECT_EQ(cfg->type, ServiceType::OwnProcess);
  EXPECT_EQ(cfg->display, "DORV Wine test");

  // The service exists but has not been started, which is a different error from an unknown name.
  EXPECT_TRUE(scm().stop(name_).isSys(win::kServiceNotActive));
  ASSERT_FALSE(scm().start(name_));
  ASSERT_EQ(waitFor(name_, ServiceState::Running), ServiceState::Running);
  EXPECT_TRUE(scm().start(name_).isSys(win::kServiceAlreadyRunning));
  EXPECT_NE(scm().query(name_)->pid, 0u);

  ASSERT_FALSE(scm().stop(name_));
  EXPECT_EQ(waitFor(name_, ServiceState::Stopped), ServiceState::Stopped);
  // The helper's service body returns 0 once its stop context is done, and that value must arrive
  // here.
  EXPECT_EQ(scm().query(name_)->exitCode, 0u);

  ASSERT_FALSE(scm().remove(name_));
  EXPECT_TRUE(scm().query(name_).error().isSys(win::kServiceDoesNotExist));
}

TEST_F(WinServiceTest, ConfigurationAndRecoveryChange) {
  // The path need not exist, as this test never starts the service.
  ASSERT_FALSE(scm().create({.name = name_, .display = name_, .start = StartType::Demand,
                             .binaryPath = "C:\\dorv\\old.exe"}));
  // An empty optional leaves that setting alone: the start type changes here while the path stays
  // old.exe, and the next call does the reverse.
  ASSERT_FALSE(scm().setConfig(name_, StartType::Auto, std::nullopt));
  EXPECT_EQ(scm().config(name_)->start, StartType::Auto);
  EXPECT_EQ(scm().config(name_)->binaryPath, "C:\\dorv\\old.exe");
  ASSERT_FALSE(scm().setConfig(name_, std::nullopt, "C:\\dorv\\new.exe"));
  EXPECT_EQ(scm().config(name_)->binaryPath, "C:\\dorv\\new.exe");
  EXPECT_FALSE(scm().setRecovery(name_, {.restartDelays = {std::chrono::seconds(5), std::chrono::seconds(30)},
                                         .resetPeriod = std::chrono::hours(24)}));
}

TEST(WinServiceErrors, UnknownServicesSay1060) {
  ServiceControl& scm = *host().services;
  // query and config return a result whose error is taken out; the other three return the Error
  // itself.
  for (Error err : {scm.query("DorvNoSuchService").error(), scm.start("DorvNoSuchService"),
                    scm.stop("DorvNoSuchService"), scm.remove("DorvNoSuchService"),
                    scm.config("DorvNoSuchService").error()})
    EXPECT_TRUE(err.isSys(win::kServiceDoesNotExist)) << err.message();
}

TEST(WinServiceHost, AConsoleProgramIsNotAService) {
  EXPECT_FALSE(host().serviceHost->startedByScm());
  // With no service manager behind the process, runService has to come back with an error instead
  // of an exit code from the body.
  auto code = host().serviceHost->runService("DorvNotAService", [](const Context&, const auto&) { return 0; });
  EXPECT_FALSE(code);
}

}  // namespace
}  // namespace dorv::plat
