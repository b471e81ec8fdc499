/*
 * Checks how a Context ends and how that end reaches its descendants, onDone callbacks and waiting
 * coroutines. A context ends once, by cancel or by deadline, and err tells which. withContext,
 * sleepFor and waitDone carry the end into a coroutine, and the thread that ends the context need
 * not be the one that runs the io_context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "base/async.h"
#include "base/with_context.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  int calls = 0;
  // The returned subscription has to be kept: dropping it takes the callback away, as a later test
  // shows.
  auto sub = grandchild.onDone([&] { ++calls; });
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.err().is(kCanceled));
  EXPECT_TRUE(grandchild.err().is(kCanceled));
  // A second cancel does nothing, so the callback count stays at one.
  child.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context::background().withTimeout(20ms);
  std::atomic<bool> fired = false;
  auto sub = ctx.onDone([&] { fired = true; });
  // The deadline fires on another thread, hence the atomic flag. Polling ends as soon as it is set
  // and gives up after 500 times 5ms, about 2.5s.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.err().is(kDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::background().withTimeout(1h);
  Context child = parent.withTimeout(2h);
  // Two hours would outlast the parent's one hour, so the child takes over the parent's deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
  // A deadline already in the past ends the context at creation, with no timer to wait for.
  EXPECT_TRUE(Context::background().withTimeout(-1s).err().is(kDeadlineExceeded));
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  Context ctx = Context::background().withCancel();
  bool called = false;
  { auto sub = ctx.onDone([&] { called = true; }); }
  ctx.cancel();
  EXPECT_FALSE(called);
}

TEST(Context, OnDoneOfEndedContextRunsAtOnce) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  bool called = false;
  auto sub = ctx.onDone([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(AsyncContext, WithContextAbandonsTheOperationWhenTheContextEnds) {
  asio::io_context io;
  Context ctx = Context::background().withCancel();
  Error result;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // io.run() returns early only if withContext gives up this wait; otherwise the test would
        // last an hour.
        asio::steady_timer never(io, std::chrono::hours(1));
        result = co_await withContext(ctx, never.async_wait(asio::use_awaitable));
      },
      asio::detached);
  // Cancel from another thread, as a service stop would.
  std::thread stopper([&] {
    // The delay gives the coroutine time to reach its wait, so the cancel meets a pending
    // operation.
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  io.run();
  stopper.join();
  EXPECT_TRUE(result.is(kCanceled));
}

TEST(AsyncContext, SleepForIsScaledAndReturnsEmptyWhenItRanOut) {
  // With a scale of 1000 the nominal 10s take about 10ms, far below the 5s limit checked below.
  // The scale is global and is set back to 1 afterwards.
  timing::setScale(1000);
  asio::io_context io;
  // Starting with an error makes the check fail if the coroutine never ran.
  Error result = Error::make("not run");
  auto start = timing::Clock::now();
  asio::co_spawn(
      io,
      [&]() -> Task<void> { result = co_await sleepFor(Context::background(), 10s); },
      asio::detached);
  io.run();
  timing::setScale(1);
  EXPECT_FALSE(result);
  EXPECT_LT(timing::Clock::now() - start, 5s);
}

TEST(AsyncContext, WaitOnAnAlreadyEndedContextCompletes) {
  asio::io_context io;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await waitDone(ctx);
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

// A context may end on its timer thread or any other after the session that waited on it is
// over and its io_context destroyed; nothing may then reach that io_context. The io_context
// lives on the heap so that a late post shows as a use after free under the sanitizers.
TEST(AsyncContext, AContextEndingAfterItsWaitersIoContextIsGoneTouchesNothing) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::background().withCancel();
    auto io = std::make_unique<asio::io_context>();
    Error result = Error::make("not run");
    asio::co_spawn(
        *io,
        [&]() -> Task<void> {
          // The post completes first, so withContext returns an empty error while its context is
          // still open.
          result = co_await withContext(ctx, asio::post(*io, asio::use_awaitable));
        },
        asio::detached);
    io->run();
    EXPECT_FALSE(result);
    // Half the rounds end the context while the io_context is being destroyed.
    std::thread ender([&] { ctx.cancel(); });
    // Odd rounds destroy the io_context while the cancel may be running; even rounds do it after
    // the join. The later reset does nothing in an odd round.
    if (round % 2) io.reset();
    ender.join();
    io.reset();
  }
}

}  // namespace
}  // namespace dorv
