#pragma once

// Driving the agent's clock in tests: time moves only when the test says, so waits of minutes
// take no real time and a loaded machine cannot make a deadline pass early.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>

#include "base/async.h"
#include "base/clock.h"
#include "support/eventually.h"

namespace dorv::testing {

// Waits (in real time) until something waits on the clock, then moves the clock to the
// earliest such wait. False when nothing came to wait.
inline Task<bool> advanceToNext(timing::ManualClock& clock) {
  std::function<bool()> waiting = [&clock] { return clock.next().has_value(); };
  if (!co_await eventually(waiting)) co_return false;
  clock.advance(*clock.next() - clock.now());
  co_return true;
}

// Waits (in real time) until a task waits for exactly `by` from now, then moves the clock by
// `by`: a deadline set by a task that real I/O must first wake is not skipped.
inline Task<bool> advanceWhenWaiting(timing::ManualClock& clock, timing::Duration by) {
  const auto when = clock.now() + by;
  std::function<bool()> waiting = [&clock, when] { return clock.pendingAt(when); };
  if (!co_await eventually(waiting)) co_return false;
  clock.advance(by);
  co_return true;
}

// Lets real time pass, for I/O and other tasks, without moving the manual clock.
inline Task<void> realPause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace dorv::testing
