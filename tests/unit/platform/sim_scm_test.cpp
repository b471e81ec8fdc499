// sim-scm, the simulated service manager, supervising a stand-in for the agent.

#include <gtest/gtest.h>

#include <fstream>

#include "support/sim_scm_run.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

struct Start {
  int64_t pid = 0, atMs = 0;
  bool byScm = false;
};

using testing::pollUntil;

// The stand-in service of tests/unit/platform/service_child.cpp under sim-scm; each start adds a
// line to its log.
class Supervisor : public testing::SimScmRun {
 public:
  Supervisor(const testing::SimWorld& pc, const std::string& first, const std::string& timeScale = "1000")
      : SimScmRun(pc, {DORV_SERVICE_CHILD, pc.root() + "/tmp/service.log", first}, {}, timeScale),
        log_(pc.root() + "/tmp/service.log") {}

  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::ifstream in(log_);
    std::string word;
    Start s;
    while (in >> word >> s.pid >> s.atMs >> s.byScm) out.push_back(s);
    return out;
  }

 private:
  std::string log_;
};

nlohmann::json agentEntry(const testing::SimWorld& pc) { return pc.state("services.json").value("DORVAgent", nlohmann::json::object()); }

bool agentRunning(const testing::SimWorld& pc) { return agentEntry(pc).value("state", 0) == 4; }

// Both ways to stop the service end it for good: SIGTERM to the supervisor, and the stop
// control of the service manager (which signals the service process itself).
TEST(SimScm, StopEndsTheServiceAndTheDaemonsItStarted) {
  struct Case {
    const char* name;
    bool throughServiceControl;
  };
  for (const Case& c : {Case{"SIGTERM to sim-scm", false}, Case{"ServiceControl::stop", true}}) {
    SCOPED_TRACE(c.name);
    testing::SimWorld pc({.exporter = false});
    pc.editState("services.json", [](auto& s) {
      s["sleeper"] = {{"type", "own"}, {"start", 2}, {"state", 1}, {"daemon", {"/bin/sleep", "30"}}};
      s["manual"] = {{"type", "own"}, {"start", 3}, {"state", 1}, {"daemon", {"/bin/sleep", "30"}}};
    });
    Supervisor scm(pc, "wait");
    ASSERT_TRUE(pollUntil([&] { return agentRunning(pc); }));
    EXPECT_EQ(pc.host().services->query("sleeper")->state, ServiceState::Running);
    EXPECT_EQ(pc.host().services->query("manual")->state, ServiceState::Stopped);
    auto starts = scm.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].byScm);
    EXPECT_EQ(agentEntry(pc)["pid"], starts[0].pid);

    if (c.throughServiceControl) {
      ASSERT_FALSE(pc.host().services->stop("DORVAgent"));
    } else {
      scm.stop();
    }
    EXPECT_EQ(scm.waitExit(), 0);
    EXPECT_EQ(agentEntry(pc)["state"], 1);
    EXPECT_EQ(pc.host().services->query("sleeper")->state, ServiceState::Stopped);
    EXPECT_EQ(scm.starts().size(), 1u);
  }
}

// An end without a "stopped" report is a failure the recovery actions answer with a restart
// after their delay; a service that stops itself cleanly stays stopped.
TEST(SimScm, RestartsAServiceThatEndsWithoutReportingStopped) {
  struct Case {
    const char* first;
    bool restarted;
  };
  for (const Case& c : {Case{"3", true}, Case{"1", true}, Case{"abort", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.first);
    testing::SimWorld pc({.exporter = false});
    pc.editState("services.json", [](auto& s) {
      s["DORVAgent"] = {{"type", "own"}, {"start", 2}, {"state", 1}, {"recovery", {{"delays_ms", {60000, 120000}}}}};
    });
    Supervisor scm(pc, c.first);  // a thousand times faster: 60 ms
    if (!c.restarted) {
      EXPECT_EQ(scm.waitExit(), 0);
      EXPECT_EQ(scm.starts().size(), 1u);
      EXPECT_EQ(agentEntry(pc)["state"], 1);
      continue;
    }
    ASSERT_TRUE(pollUntil([&] { return scm.starts().size() == 2 && agentRunning(pc); }));
    auto starts = scm.starts();
    EXPECT_GE(starts[1].atMs - starts[0].atMs, 60);
    EXPECT_NE(starts[1].pid, starts[0].pid);
    EXPECT_TRUE(starts[1].byScm);
    scm.stop();
    EXPECT_EQ(scm.waitExit(), 0);
    EXPECT_EQ(scm.starts().size(), 2u);
  }
}

TEST(SimScm, StopDuringTheRecoveryDelayDoesNotRestart) {
  testing::SimWorld pc({.exporter = false});
  Supervisor scm(pc, "3", "1");  // the default 5 s delay, unscaled
  ASSERT_TRUE(pollUntil([&] { return agentEntry(pc).value("exit_code", 0) == 3; }));
  EXPECT_EQ(agentEntry(pc)["state"], 1);
  scm.stop();
  EXPECT_EQ(scm.waitExit(2s), 3);
  EXPECT_EQ(scm.starts().size(), 1u);
}

TEST(SimScm, UsageErrors) {
  testing::SimWorld pc;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"scm", "--root", pc.root()}, {"scm", "--", "/bin/true"}, {"scm", "--root", pc.root(), "--bogus", "x", "--", "/bin/true"}}) {
    RunRequest request;
    request.program = testing::SimWorld::simtoolPath();
    request.args = args;
    auto r = pc.host().runner->run(request, Context::background());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("usage: sim-scm"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace dorv::plat
