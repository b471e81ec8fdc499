/*
 * Runs a real helper program through run() and checks the error, the output and the time limits
 * that come back. The helper's first argument picks its behaviour, such as failing with a given
 * code, sleeping or filling its output. Most tests go through runHelper, which drives the
 * coroutine to its end and returns the result; those needing their own context, executor or clock
 * call run() themselves. One test swaps the host's system information, and another fills the tools
 * lane so that a run has to queue.
 */
#include "agent/tools/run.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/offload.h"
#include "base/task_group.h"
#include "platform/host.h"
#include "platform/path.h"
#include "support/blocking_gate.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::agent::tools {
namespace {

// tool_helper lives beside the test program.
std::string helperPath() {
  auto self = plat::host().env->exePath();
  std::string dir(plat::path::dir(self ? *self : std::string()));
#ifdef _WIN32
  return plat::path::join({dir, "tool_helper.exe"});
#else
  return plat::path::join({dir, "tool_helper"});
#endif
}

// The result is copied out by reference, which works because runTask returns only after the
// coroutine has ended. The default limit is far above what the helper needs.
RunResult runHelper(std::vector<std::string> args,
                    timing::Duration timeout = std::chrono::seconds(30)) {
  RunResult out;
  dorv::testing::runTask([&](auto) -> Task<void> {
    out = co_await run(Context::background(), timeout, helperPath(), std::move(args));
  });
  return out;
}

std::string helperName() { return std::string(plat::path::base(helperPath())); }

// An empty path stands for a tool that was not found.
TEST(ToolRun, AMissingToolIsDriverMissingWithoutARun) {
  RunResult r;
  dorv::testing::runTask([&](auto) -> Task<void> {
    std::vector<std::string> args = {"state"};
    r = co_await run(Context::background(), std::chrono::seconds(1), "", std::move(args));
  });
  EXPECT_TRUE(r.err.is(kDriverMissing));
  EXPECT_EQ(r.err.message(), "DRIVER_MISSING");
}

TEST(ToolRun, AFailureNamesTheToolItsFirstArgumentAndItsTrimmedOutput) {
  RunResult r = runHelper({"fail", "3", "  usbipd: error: Access denied.\r\n"});
  ASSERT_TRUE(r.err);
  // The message joins the tool's file name, its first argument, the exit status and the output
  // without the spaces in front and the line end behind.
  EXPECT_EQ(r.err.message(), helperName() + " fail: exit status 3: usbipd: error: Access denied.");
  EXPECT_EQ(r.err.sysCode(), 3);
  EXPECT_NE(r.output.find("Access denied."), std::string::npos)
      << "the output comes back with the error";
}

// Trimming is for the error message only: on success the spaces around the 5 stay.
TEST(ToolRun, SuccessGivesTheOutputAsItIs) {
  RunResult r = runHelper({"fail", "0", " 5 "});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, " 5 ");
}

TEST(ToolRun, AHungToolIsEndedAtItsTimeOut) {
  auto started = std::chrono::steady_clock::now();
  RunResult r = runHelper({"sleep", "60000"}, std::chrono::milliseconds(300));
  // The bound is loose for slow machines, yet far below the 60 s the helper would sleep if nobody
  // ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(r.err.is(kDeadlineExceeded)) << r.err.message();
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(r.err.message().rfind(helperName() + " sleep: ", 0), 0u) << r.err.message();
}

TEST(ToolRun, AnEndedContextEndsTheTool) {
  RunResult r;
  dorv::testing::runTask([&](auto) -> Task<void> {
    // Cancelled before the run begins, so run() has to notice a context that has already ended,
    // and report it as cancelled and not as a time-out.
    Context ctx = Context::background().withCancel();
    ctx.cancel();
    std::vector<std::string> args = {"sleep", "60000"};
    r = co_await run(ctx, std::chrono::seconds(60), helperPath(), std::move(args));
  });
  EXPECT_TRUE(r.err.is(kCanceled)) << r.err.message();
}

TEST(ToolRun, OutputIsCutAtOneMebibyte) {
  // Asks for one and a half times the limit. Being cut is not an error: the run still succeeds and
  // returns exactly kMaxOutput bytes.
  RunResult r = runHelper({"fill", std::to_string(3 * kMaxOutput / 2)});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.size(), kMaxOutput);
}

// A host whose OEM code page turns every text into "Отказано".
struct OemHost {
  struct SysInfo : plat::SysInfo {
    std::shared_ptr<plat::SysInfo> real;
    explicit SysInfo(std::shared_ptr<plat::SysInfo> r) : real(std::move(r)) {}
    Result<plat::OsVersion> osVersion() override { return real->osVersion(); }
    bool isWorkstation() override { return true; }
    Result<std::string> hostName() override { return std::string("pc"); }
    std::string userDefaultLocaleName() override { return "ru-RU"; }
    std::vector<std::string> userPreferredUiLanguages() override { return {}; }
    int64_t bootTimeUnix() override { return 0; }
    std::string decodeOem(std::string_view) override { return "Отказано"; }
    bool stdoutIsConsole() override { return false; }
    plat::SelfStats selfStats() override { return {}; }
    bool namedMutexExists(std::string_view) override { return false; }
    Result<std::string> fileVersion(const std::string&) override { return Error::make("none"); }
  };
  // Copies the current host and replaces only its system information, so the helper is still
  // started by the real platform code.
  std::shared_ptr<plat::Host> host = [] {
    auto h = std::make_shared<plat::Host>(*plat::currentHost());
    h->sysInfo = std::make_shared<SysInfo>(h->sysInfo);
    return h;
  }();
  // Must follow `host`, because members are initialised in order and this one is built from it.
  plat::ScopedHost scoped{host};
};

TEST(ToolRun, OutputInALegacyCodePageIsDecodedAndUtf8IsKept) {
  OemHost oem;
  // "Отказано" in code page 866 is no UTF-8.
  RunResult legacy = runHelper({"hex", "8ee2aaa0a7a0adae"});
  EXPECT_EQ(legacy.output, "Отказано");
  // Valid UTF-8 for two letters. decodeOem ignores its input, so the full word here would show
  // that it had been called by mistake.
  RunResult utf8 = runHelper({"hex", "d09ed182"});
  EXPECT_EQ(utf8.output, "От");
}

TEST(ToolRun, TheToolRunsOffTheCallersThread) {
  bool timerFired = false;
  dorv::testing::runTask([&](auto executor) -> Task<void> {
    // The timer is due after 50 ms and the tool takes 500 ms, so its handler runs before the
    // result only if the executor's thread is free meanwhile. The handler holds the timer alive.
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(50));
    timer->async_wait([&, timer](auto) { timerFired = true; });
    std::vector<std::string> args = {"sleep", "500"};
    RunResult r = co_await run(Context::background(), std::chrono::seconds(30), helperPath(),
                               std::move(args));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(timerFired) << "the I/O thread was blocked while the tool ran";
  });
}

TEST(ToolRun, ARunWhoseTimeOutPassedWhileItWaitedForAThreadIsNotStarted) {
  timing::ScopedManualClock clock;
  const std::string marker = ::testing::TempDir() + "queued-run-started";
  // A marker left by an earlier run would make the last check fail.
  std::filesystem::remove(marker);
  auto busy = std::make_shared<dorv::testing::Gate>();
  const size_t threads = laneLimit(Lane::Tools);
  dorv::testing::runTask([&](auto ex) -> Task<void> {
    TaskGroup tasks(ex, "test");
    // Takes up each thread of the lane. The wait below confirms that all are held, as otherwise
    // the run could start at once and not queue.
    for (size_t i = 0; i < threads; ++i) {
      auto installer = [busy] { busy->wait(); };
      tasks.spawn("installer", offload(Lane::Tools, installer));
    }
    std::function<bool()> held = [&] { return busy->waiting() == threads; };
    CO_ASSERT_TRUE(co_await dorv::testing::eventually(held));

    auto result = std::make_shared<std::optional<RunResult>>();
    auto queued = [&]() -> Task<void> {
      std::vector<std::string> args = {"touch", marker};
      *result = co_await run(Context::background(), std::chrono::seconds(10), helperPath(), std::move(args));
    };
    tasks.spawn("queued run", queued());
    // The time limit passes while the run is still queued, and the caller must get its answer
    // before any thread is freed.
    EXPECT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, std::chrono::seconds(10)));
    std::function<bool()> answered = [&] { return result->has_value(); };
    EXPECT_TRUE(co_await dorv::testing::eventually(answered)) << "the caller waited past its time-out";
    // The gate has to open before the join, which waits for the installers too.
    busy->open();
    co_await tasks.join();
    CO_ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->err.is(kDeadlineExceeded)) << (*result)->err.message();
  });
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the tool ran after its time-out";
}

}  // namespace
}  // namespace dorv::agent::tools
