#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "support/run_task.h"

namespace dorv {
namespace {

// Both kinds share one implementation; each case runs on both.
template <class Mutex>
class AsyncMutexTest : public ::testing::Test {};
using MutexKinds = ::testing::Types<AsyncMutex, LocalAsyncMutex>;
TYPED_TEST_SUITE(AsyncMutexTest, MutexKinds);

// A free mutex is taken without a trip through the executor: the write path locks once per
// frame and must not pay a suspension when nobody else is writing.
TYPED_TEST(AsyncMutexTest, FreeMutexIsTakenWithoutSuspending) {
  testing::runTask([](asio::any_io_executor ex) -> Task<void> {
    TypeParam mu(ex);
    bool otherWorkRan = false;
    asio::post(ex, [&] { otherWorkRan = true; });
    auto guard = co_await mu.lock();
    EXPECT_TRUE(guard.owns());
    EXPECT_FALSE(otherWorkRan);
    co_await asio::post(ex, asio::use_awaitable);  // the flag outlives the work that sets it
  });
}

TYPED_TEST(AsyncMutexTest, TryLockTakesOnlyAFreeMutexAndLetsItGo) {
  testing::runTask([](asio::any_io_executor ex) -> Task<void> {
    TypeParam mu(ex);
    {
      auto first = mu.tryLock();
      EXPECT_TRUE(first.owns());
      EXPECT_FALSE(mu.tryLock().owns());
    }
    auto again = mu.tryLock();
    EXPECT_TRUE(again.owns());
    co_return;
  });
}

TYPED_TEST(AsyncMutexTest, WaitersGetTheMutexInTheOrderTheyAsked) {
  asio::io_context io;
  TypeParam mu(io.get_executor());
  std::vector<int> order;
  int holders = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, [&, i]() -> Task<void> {
      auto guard = co_await mu.lock();
      EXPECT_TRUE(guard.owns());
      EXPECT_EQ(++holders, 1);
      order.push_back(i);
      // Holding across a suspension is the point of the mutex.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --holders;
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TYPED_TEST(AsyncMutexTest, CloseFailsTheWaitersAndLaterLocks) {
  testing::runTask([](asio::any_io_executor ex) -> Task<void> {
    TypeParam mu(ex);
    auto held = co_await mu.lock();
    CO_ASSERT_TRUE(held.owns());
    bool waiterOwned = true;
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto guard = co_await mu.lock();
      waiterOwned = guard.owns();
    }, asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the waiter is queued
    mu.close();
    co_await asio::post(ex, asio::use_awaitable);  // and has heard
    EXPECT_FALSE(waiterOwned);
    held = {};
    auto late = co_await mu.lock();
    EXPECT_FALSE(late.owns());
  });
}

TYPED_TEST(AsyncMutexTest, MovedGuardReleasesOnce) {
  testing::runTask([](asio::any_io_executor ex) -> Task<void> {
    TypeParam mu(ex);
    auto held = co_await mu.lock();
    std::vector<typename TypeParam::Guard> taken;  // what the two waiting tasks got, kept held
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(ex, [&]() -> Task<void> { taken.push_back(co_await mu.lock()); }, asio::detached);
    }
    co_await asio::post(ex, asio::use_awaitable);  // both wait
    { auto moved = std::move(held); }
    held = {};
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    // One release hands the mutex to the first waiter only; a second would pass it on too.
    EXPECT_EQ(taken.size(), 1u);
    // Let the other waiter in and out before the tasks' shared state goes.
    taken.clear();
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(taken.size(), 1u);
    taken.clear();
  });
}

}  // namespace
}  // namespace dorv
