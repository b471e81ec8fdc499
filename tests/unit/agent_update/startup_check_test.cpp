// A build just installed proves itself within 180 s by reaching the server, or the previous
// build is put back and started.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/update/startup_check.h"
#include "base/clock.h"
#include "release_folder.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::agent::update {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;

class StartupCheckTest : public ::testing::Test {
 protected:
  StartupCheckTest() {
    folder.put(folder.files.exe, "0.7.0 build");
    folder.put(folder.files.previous(), "0.6.49 build");
    folder.put(folder.files.pending(), "0.6.49");
  }

  // Runs the check; `during` drives it (moves the clock, marks the build healthy, stops it)
  // and the check must be over when it returns.
  void check(std::function<Task<void>(const Context& stop)> during) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      const Context stop = Context::background().withCancel();
      bool done = false;
      StartupCheckSetup setup{folder.files, "0.7.0", &healthy, [this] { ++restarts; }};
      asio::co_spawn(ex, [&]() -> Task<void> {
        co_await StartupCheck(stop, setup);
        done = true;
      }, asio::detached);
      co_await during(stop);
      std::function<bool()> over = [&] { return done; };
      const bool ended = co_await dorv::testing::eventually(over);
      EXPECT_TRUE(ended) << "the check is over";
    });
  }
  Task<void> windowStarts() {
    std::function<bool()> waiting = [this] { return clock->next().has_value(); };
    const bool started = co_await dorv::testing::eventually(waiting);
    EXPECT_TRUE(started) << "the check waits";
  }
  Task<void> windowPasses() {
    const bool waited = co_await dorv::testing::advanceWhenWaiting(*clock, 180s);
    EXPECT_TRUE(waited) << "the check waits 180 s";
  }

  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  testing::ReleaseFolder folder;
  HealthySignal healthy;
  int restarts = 0;
};

TEST_F(StartupCheckTest, ABuildThatReachesTheServerIsConfirmed) {
  check([&](const Context&) -> Task<void> {
    co_await windowStarts();
    clock->advance(179s);
    healthy.mark();
  });
  EXPECT_FALSE(folder.at(folder.files.pending()));
  EXPECT_EQ(folder.at(folder.files.exe), "0.7.0 build");
  EXPECT_EQ(folder.at(folder.files.previous()), "0.6.49 build");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(logs->withMessage("update confirmed").size(), 1u);
}

TEST_F(StartupCheckTest, ABuildThatDoesNotReachTheServerIn180sIsRolledBackAndRestarted) {
  check([&](const Context&) { return windowPasses(); });
  EXPECT_FALSE(folder.at(folder.files.pending()));
  EXPECT_EQ(folder.at(folder.files.exe), "0.6.49 build");
  EXPECT_EQ(folder.at(folder.files.bad()), "0.7.0 build");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(logs->withMessage("update failed health check, rolling back").size(), 1u);
}

TEST_F(StartupCheckTest, WithoutAPreviousBuildTheFailedOneStaysAndRunsOn) {
  ASSERT_FALSE(removeFile(folder.files.previous()));
  check([&](const Context&) { return windowPasses(); });
  EXPECT_FALSE(folder.at(folder.files.pending())) << "the next start does not check again";
  EXPECT_EQ(folder.at(folder.files.exe), "0.7.0 build");
  EXPECT_EQ(restarts, 0);
}

TEST_F(StartupCheckTest, AConfirmedBuildIsNotWatched) {
  ASSERT_FALSE(removeFile(folder.files.pending()));
  check([](const Context&) -> Task<void> { co_return; });
  EXPECT_FALSE(clock->next()) << "nothing waits";
  EXPECT_EQ(folder.at(folder.files.exe), "0.7.0 build");
  EXPECT_TRUE(logs->all().empty());
}

TEST_F(StartupCheckTest, AStopInTheWindowLeavesTheCheckToTheNextStart) {
  check([&](const Context& stop) -> Task<void> {
    co_await windowStarts();
    clock->advance(60s);
    stop.cancel();
  });
  EXPECT_EQ(folder.at(folder.files.pending()), "0.6.49");
  EXPECT_EQ(folder.at(folder.files.exe), "0.7.0 build");
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace dorv::agent::update
