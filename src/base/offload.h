#pragma once

// Blocking work (tool runs, file writes, platform calls) runs on a small pool of its own and
// is awaited, so an I/O thread never blocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include <type_traits>
#include <utility>

#include "base/async.h"

namespace dorv {

// The pool's executor.
asio::any_io_executor blockingExecutor();

// Runs `work` on the blocking pool; the caller resumes on its own executor. An exception
// thrown by `work` reaches the caller. Not a coroutine itself: g++ 12 can destroy a coroutine's
// by-value parameter after it was moved from.
template <class F>
Task<std::invoke_result_t<F&>> offload(F work) {
  using T = std::invoke_result_t<F&>;
  return asio::co_spawn(
      blockingExecutor(), [work = std::move(work)]() mutable -> Task<T> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace dorv
