// Pipes, processes, sessions and the system facts of the simulated host.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/sim/json_util.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_pipes.h"
#include "platform/sim/sim_sys_info.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

TEST(SimPipes, ServerSeesTheClientProcessAndClientReadsEverything) {
  testing::SimWorld pc;
  LocalPipes& pipes = *pc.host().pipes;
  auto server = pipes.listen("\\\\.\\pipe\\DORV-claim", "D:P(A;;GR;;;AU)");
  ASSERT_TRUE(server) << server.error().message();
  // waitClient blocks until a client connects, so it runs on its own thread while the test thread
  // acts as the client. The 5 s limit keeps the join below from hanging if no client arrives.
  std::thread serve([&] {
    auto client = (*server)->waitClient(Context::background().withTimeout(5s));
    ASSERT_TRUE(client) << client.error().message();
    // Both ends live in this test process, so the peer pid the server sees is our own.
    EXPECT_EQ((*client)->pid(), static_cast<uint32_t>(::getpid()));
    EXPECT_FALSE((*client)->write("claim-code\n"));
  });
  // The client gives the bare name while listen got the full pipe path; both must lead to the same
  // pipe, stored as pipes/DORV-claim.
  auto got = pipes.readAll("DORV-claim");
  // The join comes before the assertions, because a failing ASSERT returns at once and destroying
  // a joinable std::thread ends the whole program.
  serve.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "claim-code\n");
  EXPECT_EQ(pc.state("acl.json")[pc.root() + "/pipes/DORV-claim"], "D:P(A;;GR;;;AU)");
}

TEST(SimPipes, NotFoundAndBusy) {
  testing::SimWorld pc;
  LocalPipes& pipes = *pc.host().pipes;
  EXPECT_TRUE(pipes.readAll("DORV-claim", 3, 1ms).error().is(kPipeNotFound));
  // A socket file nobody accepts on refuses connections: every instance busy.
  pc.blockPipe("DORV-claim");
  auto busy = pipes.readAll("DORV-claim", 3, 1ms);
  EXPECT_TRUE(busy.error().is(kPipeBusy)) << busy.error().message();
  // One error answers to both the portable kind and the Windows code, so callers may test either.
  EXPECT_TRUE(busy.error().isSys(win::kPipeBusy));
}

TEST(SimPipes, WaitEndsWithTheContext) {
  testing::SimWorld pc;
  auto server = pc.host().pipes->listen("DORV-claim", "");
  ASSERT_TRUE(server);
  Context ctx = Context::background().withCancel();
  // Cancelling before the wait starts avoids a second thread. No client ever connects, so only the
  // context can end the wait.
  ctx.cancel();
  EXPECT_TRUE((*server)->waitClient(ctx).error().is(kCanceled));
}

TEST(SimProcesses, SnapshotWaitAndTerminate) {
  testing::SimWorld pc;
  int64_t now = sim::nowUnixMs();
  // Pid 4120 runs on, 4200 ends 150 ms after `now`, and 9 is already dead, which is why the
  // snapshot below holds two entries and not three.
  pc.setState("processes.json", {{{"pid", 4120}, {"exe", "dorv.exe"}, {"image", "C:\\DORV\\dorv.exe"}, {"session", 2}},
                                 {{"pid", 4200}, {"exe", "dorv.exe"}, {"session", 1}, {"ends_at_unix_ms", now + 150}},
                                 {{"pid", 9}, {"exe", "old.exe"}, {"alive", false}}});
  Processes& procs = *pc.host().processes;
  auto snap = procs.snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)[0].pid, 4120u);
  EXPECT_EQ(*procs.sessionOf(4120), 2u);

  auto ending = procs.open(4200);
  ASSERT_TRUE(ending);
  // The outer star unwraps the result and the bool tells whether the process ended: 10 ms is meant
  // to fall inside the 150 ms lifetime, 2 s well past it.
  EXPECT_FALSE(*(*ending)->wait(10ms));
  EXPECT_TRUE(*(*ending)->wait(2s));

  auto stale = procs.open(4120);
  EXPECT_EQ(*(*stale)->imagePath(), "C:\\DORV\\dorv.exe");
  // terminate returns an error object that is true on failure, so false here means success.
  ASSERT_FALSE((*stale)->terminate(1));
  EXPECT_TRUE((*stale)->exited());
  // Empty only because of the order above: the 2 s wait saw 4200 end, 4120 was just terminated,
  // and 9 never counted.
  EXPECT_TRUE(procs.snapshot()->empty());
  EXPECT_TRUE(procs.open(1234).error().isSys(87));
}

TEST(SimSessions, LaunchNeedsASignedInUser) {
  testing::SimWorld pc;
  pc.editState("sessions.json", [](auto& s) {
    s["sessions"].push_back({{"id", 3}, {"token", false}});
    // This assignment replaces the list, leaving 77 as its sole pid, so 78 must come out as no
    // admin.
    s["admins"] = {77};
  });
  Sessions& sessions = *pc.host().sessions;
  EXPECT_EQ(sessions.consoleSession(), 1u);
  EXPECT_TRUE(*sessions.processInAdmins(77));
  EXPECT_FALSE(*sessions.processInAdmins(78));

  auto refused = sessions.launchInSession(3, "C:\\DORV\\dorv.exe", {"--tray"});
  ASSERT_FALSE(refused);
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the text
  // after the colon free.
  EXPECT_EQ(refused.error().message().rfind("no user in session 3: ", 0), 0u) << refused.error().message();

  auto started = sessions.launchInSession(1, "C:\\DORV\\dorv.exe", {"--tray", "--replace", "4120"});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*sessions.sessionOfProcess((*started)->pid()), 1u);
  auto snap = pc.host().processes->snapshot();
  // A single entry also shows that the refused launch into session 3 left no process behind.
  ASSERT_EQ(snap->size(), 1u);
  EXPECT_EQ((*snap)[0].exeName, "dorv.exe");
}

TEST(SimSysInfo, FactsFromTheWorld) {
  testing::SimWorld pc({.build = 17763, .locale = "ru-RU", .oemCodePage = 866});
  SysInfo& info = *pc.host().sysInfo;
  auto v = info.osVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->build, 17763u);
  EXPECT_EQ(info.userDefaultLocaleName(), "ru-RU");
  EXPECT_EQ(*info.hostName(), "PC-A");
  EXPECT_EQ(info.decodeOem("\x8f\xe0\xa8\xa2\xa5\xe2"), "Привет");  // CP866
  EXPECT_FALSE(info.namedMutexExists("Global\\_MSIExecute"));
  // The same SysInfo object must notice this edit, so the mutex answer cannot be one remembered
  // from the call before.
  pc.editState("sysinfo.json", [](auto& s) { s["msi_busy"] = true; });
  EXPECT_TRUE(info.namedMutexExists("Global\\_MSIExecute"));
  EXPECT_GT(info.selfStats().heapBytes, 0u);
  EXPECT_FALSE(info.fileVersion("C:\\nothing.exe"));
}

TEST(SimHost, WithoutAWorldEveryCallSaysSo) {
  auto host = sim::makeSimHost(sim::World());
  EXPECT_TRUE(host->registry->get(Hive::LocalMachine, "SOFTWARE", "x").error().is(sim::kNoWorld));
  EXPECT_TRUE(host->deviceTree->locate("").error().is(sim::kNoWorld));
}

}  // namespace
}  // namespace dorv::plat
