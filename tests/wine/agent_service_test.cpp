// dorv-agent.exe's "service" commands against Wine's service manager. The service is never
// started here: it would run the agent against its default server. agent_service_run_test.sh
// starts it, shut in a network namespace of its own.

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/path.h"
#include "platform/win_errors.h"

namespace dorv::plat {
namespace {

class AgentServiceCommands : public ::testing::Test {
 protected:
  // Clears what an interrupted run may have left, so the first install finds the name free. The
  // result is dropped because having nothing to remove is fine here.
  void SetUp() override { (void)host().services->remove("DORVAgent"); }
  // Never left installed, whatever the test did.
  void TearDown() override { (void)host().services->remove("DORVAgent"); }

  RunOutcome agent(std::vector<std::string> args) {
    auto self = host().env->exePath();
    RunRequest request;
    // Steps from the test program's folder to its sibling bin: a test in X\tests runs
    // X\bin\dorv-agent.exe.
    request.program = path::join({path::dir(self ? *self : std::string()), "..", "bin", "dorv-agent.exe"});
    request.args = std::move(args);
    return host().runner->run(request, Context::background());
  }
};

TEST_F(AgentServiceCommands, InstallTwiceAndUninstall) {
  auto installed = agent({"service", "install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out;
  EXPECT_EQ(installed.out, "");
  auto cfg = host().services->config("DORVAgent");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->start, StartType::Auto);
  EXPECT_EQ(cfg->type, ServiceType::OwnProcess);
  EXPECT_EQ(cfg->display, "Linkvane Agent");
  EXPECT_NE(cfg->binaryPath.find("dorv-agent.exe"), std::string::npos) << cfg->binaryPath;
  // Installing only registers the service; although its start type is Auto, it must not be running
  // yet.
  EXPECT_EQ(host().services->query("DORVAgent")->state, ServiceState::Stopped);

  auto twice = agent({"service", "install"});
  EXPECT_EQ(twice.exitCode, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test: the output has to
  // begin with "error: ".
  EXPECT_EQ(twice.out.rfind("error: ", 0), 0u) << twice.out;
  EXPECT_NE(twice.out.find("exists"), std::string::npos) << twice.out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } refused[] = {
      {{"service"}, "error: service install|uninstall|start|stop"},
      {{"service", "restart"}, "error: unknown service command \"restart\""},
  };
  // Only the beginning of the output is compared, so a line end or further text after the message
  // does not matter.
  for (const auto& c : refused) {
    auto r = agent(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
  }

  auto removed = agent({"service", "uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  auto after = host().services->query("DORVAgent");
  // The query itself has to fail, and with the system's code for an unknown service, which tells a
  // real removal from a service that is merely stopped.
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().isSys(win::kServiceDoesNotExist)) << after.error().message();
  auto gone = agent({"service", "uninstall"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out.rfind("error: ", 0), 0u) << gone.out;
}

}  // namespace
}  // namespace dorv::plat
