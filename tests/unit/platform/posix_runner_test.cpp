#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/context.h"
#include "platform/sim/posix_runner.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

// The request is taken by value and just its program and arguments are replaced, so a time limit,
// input or output limit set by the caller stays in force.
RunOutcome sh(const std::string& script, RunRequest request = {}) {
  request.program = "/bin/sh";
  request.args = {"-c", script};
  return sim::PosixRunner().run(request, Context::background());
}

TEST(PosixRunner, ExitCodesAndOutput) {
  struct Case {
    const char* script;
    bool merge;
    int exit;
    const char* out;
    const char* err;
  };
  // With mergeOutput on, both streams land in out in the order they were written, and err stays
  // empty.
  for (const Case& c : {
           Case{"echo hi; exit 0", true, 0, "hi\n", ""},
           Case{"echo out; echo err >&2; exit 7", true, 7, "out\nerr\n", ""},
           Case{"echo out; echo err >&2; exit 3", false, 3, "out\n", "err\n"},
       }) {
    RunRequest request;
    request.mergeOutput = c.merge;
    auto r = sh(c.script, request);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitCode, c.exit) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(PosixRunner, FeedsStandardInputLargerThanAPipe) {
  RunRequest request;
  // 1 MiB is more than a pipe normally buffers, so the runner has to go on feeding input while the
  // child reads it.
  request.stdinData = std::string(1 << 20, 'x');
  auto r = sh("wc -c", request);
  EXPECT_EQ(r.exitCode, 0);
  // Some versions of wc pad the count with spaces. stoul skips leading blanks, which a string
  // comparison would not.
  EXPECT_EQ(std::stoul(r.out), 1u << 20);
}

TEST(PosixRunner, CutsOutputAtTheLimitButDrainsTheRest) {
  RunRequest request;
  request.outputLimit = 1000;
  // The script writes 300000 bytes against a limit of 1000. If the runner left the pipe full, head
  // would block and the exit code 4 would not be reached.
  auto r = sh("head -c 300000 /dev/zero; exit 4", request);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out.size(), 1000u);
}

TEST(PosixRunner, TimeOutKillsTheWholeProcessGroup) {
  auto marker = std::filesystem::temp_directory_path() / ("runner-grandchild-" + std::to_string(::getpid()));
  RunRequest request;
  request.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The background child would hold the output pipe open for 30 s if it survived the kill.
  auto r = sh("(sleep 30; touch " + marker.string() + ") & sleep 30", request);
  // The bound lies well above the 300 ms time-out and far below the 30 s sleeps, so it fails if
  // the runner waits for either sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PosixRunner, ContextCancelEndsTheRun) {
  Context ctx = Context::background().withCancel();
  // run blocks its caller, so the cancel has to come from a second thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  RunRequest request;
  request.program = "/bin/sleep";
  request.args = {"30"};
  auto r = sim::PosixRunner().run(request, ctx);
  // The thread uses ctx by reference and must be joined before it is destroyed, or the program
  // would terminate.
  canceller.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timedOut);
}

TEST(PosixRunner, AContextThatEndedBeforeTheRunStartsNothing) {
  Context late = Context::background().withDeadline(timing::now() - 1s);
  Context canceled = Context::background().withCancel();
  canceled.cancel();
  auto marker = std::filesystem::temp_directory_path() / ("runner-ended-" + std::to_string(::getpid()));
  RunRequest request{.program = "/bin/sh", .args = {"-c", "touch " + marker.string()}};
  for (const auto& [ctx, timedOut] : {std::pair{late, true}, std::pair{canceled, false}}) {
    auto r = sim::PosixRunner().run(request, ctx);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.timedOut, timedOut);
    EXPECT_EQ(r.canceled, !timedOut);
    EXPECT_TRUE(r.sysErr.is(ctx.err())) << r.sysErr.message();
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PosixRunner, MissingProgramDoesNotStart) {
  RunRequest request;
  request.program = "/no/such/tool.exe";
  auto r = sim::PosixRunner().run(request, Context::background());
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.sysErr.isSys(ENOENT)) << r.sysErr.message();
}

TEST(PosixRunner, RawCommandLineNamesAProgramWithSpaces) {
  auto dir = std::filesystem::temp_directory_path() / ("x y " + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tool = dir / "a.exe";
  {
    // The temporary stream closes at the end of this statement. That must happen before the run,
    // as Linux refuses to execute a file that is still open for writing.
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  RunRequest request;
  // No program is set, so it must come from the first quoted word. The quotes inside program="..."
  // are removed while the space between them stays in the word.
  request.rawCmdLine = "\"" + tool.string() + "\" name=DORV-LAN program=\"C:\\P F\\d.exe\" x";
  auto r = sim::PosixRunner().run(request, Context::background());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exitCode, 0) << r.sysErr.message();
  EXPECT_EQ(r.out, "[name=DORV-LAN]\n[program=C:\\P F\\d.exe]\n[x]\n");
}

TEST(PosixRunner, SpawnDetachedOutlivesTheCall) {
  auto pid = sim::PosixRunner().spawnDetached("/bin/sleep", {"5"}, std::nullopt);
  ASSERT_TRUE(pid) << pid.error().message();
  // Signal 0 delivers nothing and just asks whether the process exists. The sleep is then killed
  // so that it does not linger after the test.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace dorv::plat
