#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>

#include "base/async.h"
#include "base/timing.h"

namespace dorv::testing {

// Polls `done` until it holds or `limit` (real time) passes; true when it held.
inline Task<bool> eventually(std::function<bool()> done,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = timing::Clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  while (!done()) {
    if (timing::Clock::now() > end) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace dorv::testing
