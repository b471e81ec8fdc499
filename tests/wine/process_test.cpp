/*
 * Checks the Windows process runner and process list against real child processes, with
 * wine_helper.exe as the tool that exits, writes, echoes or sleeps on request. The runner tests
 * hand over a request and compare the outcome's flags, exit code and captured text. The last test
 * launches a process without waiting for it, finds it again by its id and ends it through a second
 * handle.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "test_support.h"
#include "base/clock.h"
#include "platform/command_line.h"
#include "platform/host.h"

namespace dorv::plat {
namespace {

// Callers name only the request fields under test; program and args are overwritten here.
RunOutcome runHelper(std::vector<std::string> args, RunRequest request = {}) {
  request.program = testing::helperPath();
  request.args = std::move(args);
  return host().runner->run(request, Context::background());
}

TEST(WinRunner, CapturesOutputAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    bool merge;
    int exitCode;
    std::string out, err;
  };
  // When merged, both streams arrive in `out` and `err` stays empty.
  const std::vector<Case> cases = {
      {{"exit", "3"}, true, 3, "", ""},
      // The helper writes text: Windows line ends.
      {{"streams"}, true, 0, "to out\r\nto err\r\n", ""},
      {{"streams"}, false, 0, "to out\r\n", "to err\r\n"},
  };
  for (const auto& c : cases) {
    auto r = runHelper(c.args, {.mergeOutput = c.merge});
    ASSERT_TRUE(r.started) << r.sysErr.message();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(WinRunner, FeedsStandardInputAndCutsOutputAtTheLimit) {
  std::string input(200000, 'x');
  auto r = runHelper({"echo"}, {.stdinData = input, .outputLimit = 1000});
  ASSERT_TRUE(r.started) << r.sysErr.message();
  EXPECT_EQ(r.exitCode, 0);
  // 200000 bytes go in and 1000 are kept, yet the helper exits with 0: the limit trims what is
  // kept and does not end the program.
  EXPECT_EQ(r.out, input.substr(0, 1000));
}

TEST(WinRunner, ATimeOutKillsTheTool) {
  auto r = runHelper({"sleep", "60000"}, {.timeout = std::chrono::milliseconds(300)});
  // A run that timed out still counts as started, unlike one whose context had ended beforehand.
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
}

TEST(WinRunner, ARawCommandLineIsUsedAsIs) {
  // The raw line carries the program as its first word, quoted in case the path has spaces;
  // `program` stays empty.
  RunRequest request{.rawCmdLine = quoteArg(testing::helperPath()) + " exit 7"};
  auto r = host().runner->run(request, Context::background());
  ASSERT_TRUE(r.started) << r.sysErr.message();
  EXPECT_EQ(r.exitCode, 7);
}

TEST(WinRunner, AContextThatEndedBeforeTheRunStartsNothing) {
  Context late = Context::background().withDeadline(timing::now() - std::chrono::seconds(1));
  Context canceled = Context::background().withCancel();
  canceled.cancel();
  RunRequest request{.program = testing::helperPath(), .args = {"exit", "7"}};
  // Each context is paired with the expected timedOut; canceled must be its opposite. The exit
  // code -1 cannot be mistaken for the helper's 7.
  for (const auto& [ctx, timedOut] : {std::pair{late, true}, std::pair{canceled, false}}) {
    auto r = host().runner->run(request, ctx);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.timedOut, timedOut);
    EXPECT_EQ(r.canceled, !timedOut);
  }
}

TEST(WinRunner, AMissingProgramDoesNotStart) {
  RunRequest request{.program = "C:\\no\\such\\tool.exe"};
  auto r = host().runner->run(request, Context::background());
  EXPECT_FALSE(r.started);
  // Windows has separate codes for a missing file and a missing folder, and here both are missing.
  EXPECT_TRUE(r.sysErr.isSys(win::kFileNotFound) || r.sysErr.isSys(ERROR_PATH_NOT_FOUND)) << r.sysErr.message();
}

TEST(WinProcesses, ALaunchedProcessIsInTheSnapshotAndCanBeEnded) {
  auto proc = host().processes->launch(testing::helperPath(), {"sleep", "60000"});
  ASSERT_TRUE(proc) << proc.error().message();
  uint32_t pid = (*proc)->pid();
  auto snap = host().processes->snapshot();
  ASSERT_TRUE(snap);
  auto entry = std::find_if(snap->begin(), snap->end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  // Stops the test before `entry` is read when the process was not found.
  ASSERT_NE(entry, snap->end());
  EXPECT_EQ(entry->exeName, "wine_helper.exe");

  auto opened = host().processes->open(pid);
  ASSERT_TRUE(opened) << opened.error().message();
  auto image = (*opened)->imagePath();
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ends_with("wine_helper.exe")) << *image;
  // The outer star unwraps the wait's result: false means the process was still running after 10
  // ms.
  EXPECT_FALSE(*(*opened)->wait(std::chrono::milliseconds(10)));
  // terminate returns an Error, so false means success.
  ASSERT_FALSE((*opened)->terminate(9));
  // Ended through the opened handle, the process must be seen as ended through the launched one
  // too.
  EXPECT_TRUE(*(*proc)->wait(std::chrono::seconds(10)));
  EXPECT_TRUE((*proc)->exited());
}

}  // namespace
}  // namespace dorv::plat
