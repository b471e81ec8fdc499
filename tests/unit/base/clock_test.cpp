/*
 * Checks a clock that moves only when advance is called and then runs the calls that have come
 * due. Installed through ScopedManualClock, it also drives Context deadlines and sleepFor, so
 * minutes and hours pass without real waiting.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.h"
#include "base/context.h"
#include "base/task_group.h"
#include "support/run_task.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using timing::ManualClock;
using timing::ScopedManualClock;
using testing::runTask;

TEST(ManualClock, FiresDueCallsInTimeOrderWithTheClockAtTheirTime) {
  ManualClock clock;
  const auto start = clock.now();
  std::vector<std::string> fired;
  clock.at(start + 5s, [&] { fired.push_back("5s"); });
  const auto cancelled = clock.at(start + 2s, [&] { fired.push_back("cancelled"); });
  // Registered after the 5s call but due before it, so the result shows ordering by time and not
  // by registration.
  clock.at(start + 1s, [&] {
    fired.push_back("1s");
    // A call due before the target, scheduled while advancing, runs in the same advance.
    clock.at(clock.now() + 1s, [&] { fired.push_back("2s, scheduled at 1s"); });
  });
  clock.at(start + 10s, [&] { fired.push_back("10s"); });
  clock.cancel(cancelled);

  clock.advance(6s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "2s, scheduled at 1s", "5s"}));
  // The clock ends at the target of the advance, not at the time of the last call it ran, which
  // was 5s.
  EXPECT_EQ(clock.now(), start + 6s);
  EXPECT_EQ(clock.next(), start + 10s);
  EXPECT_TRUE(clock.pendingAt(start + 10s));
  EXPECT_FALSE(clock.pendingAt(start + 9s));
  clock.advance(4s);
  EXPECT_EQ(fired.back(), "10s");
  EXPECT_FALSE(clock.next());
}

TEST(ManualClock, DrivesContextDeadlinesAndSleeps) {
  ScopedManualClock clock;
  Context deadline = Context::background().withTimeout(300s);
  Context cancelledFirst = Context::background().withTimeout(10s);
  cancelledFirst.cancel();
  // This passes the 10s deadline of the context cancelled above, which must still report
  // kCanceled: the first end wins.
  clock->advance(299s);
  EXPECT_FALSE(deadline.done());
  clock->advance(1s);
  EXPECT_TRUE(deadline.err().is(kDeadlineExceeded));
  EXPECT_TRUE(cancelledFirst.err().is(kCanceled));
  EXPECT_FALSE(clock->next());  // ending a context early takes its deadline away

  runTask([&](auto ex) -> Task<void> {
    TaskGroup tasks(ex, "test");
    std::vector<std::string> woke;
    // The coroutine lambdas are named locals because a coroutine still uses its lambda's captures
    // after the call has returned. The join below ends the tasks before these locals go away.
    auto sleeper = [&](std::string name, timing::Duration d) -> Task<void> {
      Error err = co_await sleepFor(Context::background(), d);
      woke.push_back(name + (err ? " " + err.message() : ""));
    };
    auto stopped = Context::background().withCancel();
    tasks.spawn("a minute", sleeper("a minute", 1min));
    tasks.spawn("an hour", sleeper("an hour", 1h));
    auto cancelled = [&]() -> Task<void> {
      Error err = co_await sleepFor(stopped, 1h);
      woke.push_back("cancelled " + err.message());
    };
    tasks.spawn("cancelled", cancelled());
    // Real time alone moves nothing.
    asio::steady_timer pause(ex, 20ms);
    // The pause also lets the spawned tasks start and reach their sleeps, so that the advance
    // finds them waiting.
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(woke.empty());
    clock->advance(1min);
    // One minute of the hour has passed, so this sleeper ends by cancellation; the 59 minutes that
    // follow complete the hour for the other one.
    stopped.cancel();
    clock->advance(59min);
    co_await tasks.join();
    EXPECT_EQ(woke, (std::vector<std::string>{"a minute", "cancelled context canceled", "an hour"}));
  });
}

}  // namespace
}  // namespace dorv
