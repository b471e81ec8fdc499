// dorv-agent run by the simulated service manager the way Windows runs the service: started,
// killed and restarted by the recovery actions, stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/sim_scm_run.h"
#include "support/sim_world.h"

namespace dorv::app {
namespace {

using dorv::testing::pollUntil;
using namespace std::chrono_literals;

constexpr auto kSlowStart = 20s;  // a sanitizer build on a busy machine starts slowly

class AgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data);
    // A server that refuses at once, on this machine: the agent only tries to reach it.
    std::ofstream(data + "/agent.json") << R"({"server":"http://127.0.0.1:9","token":"t"})";
  }

  nlohmann::json entry() const { return pc.state("services.json").value("DORVAgent", nlohmann::json::object()); }
  int64_t runningPid() const { return entry().value("state", 0) == 4 ? entry().value("pid", int64_t{0}) : 0; }
  std::string log() const {
    auto text = readFile(data + "/agent.log");
    return text ? *text : "";
  }
  size_t starts() const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("msg=\"dorv-agent service\""); at != std::string::npos;
         at = text.find("msg=\"dorv-agent service\"", at + 1)) {
      ++n;
    }
    return n;
  }
  // Running, not merely a zombie nobody has reaped yet.
  static bool alive(int64_t pid) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->find(") Z") == std::string::npos;
  }

  testing::SimWorld pc;
  const std::string data = pc.root() + "/data";
};

TEST_F(AgentService, StartsIsRestartedAfterACrashAndStopsCleanly) {
  testing::SimScmRun scm(pc, {DORV_AGENT_BIN}, {"DORV_DIR=" + data});
  ASSERT_TRUE(pollUntil([&] { return runningPid() != 0 && starts() == 1; }, kSlowStart))
      << entry().dump() << log();
  const int64_t first = runningPid();

  // A crash: the manager's recovery action starts it again after its delay.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(pollUntil([&] { return runningPid() != 0 && runningPid() != first && starts() == 2; }, kSlowStart))
      << entry().dump();
  const int64_t second = runningPid();

  // Stop: the agent ends by itself, well within the manager's patience, and says "stopped".
  auto asked = std::chrono::steady_clock::now();
  scm.stop();
  EXPECT_EQ(scm.waitExit(kSlowStart), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(entry().value("state", 0), 1);
  EXPECT_EQ(entry().value("exit_code", -1), 0);
  EXPECT_FALSE(alive(second));
}

}  // namespace
}  // namespace dorv::app
