#pragma once

// Blocking work (tool runs, file writes, platform calls) runs on a small pool of its own and
// is awaited, so an I/O thread never blocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.h"

namespace dorv {

// The pool's executor.
asio::any_io_executor blockingExecutor();

// Runs `work` on the blocking pool; the caller resumes on its own executor. An exception
// thrown by `work` reaches the caller. Not a coroutine itself: g++ 12 can destroy a coroutine's
// by-value parameter after it was moved from.
template <class T>
Task<T> takeOffloaded(Task<std::optional<T>> op) {
  co_return std::move(*co_await std::move(op));
}

template <class F>
Task<std::invoke_result_t<F&>> offload(F work) {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    return asio::co_spawn(
        blockingExecutor(), [work = std::move(work)]() mutable -> Task<void> { co_return work(); },
        asio::use_awaitable);
  } else {
    // Carried in an optional: a spawned task's result must be default-constructible.
    return takeOffloaded<T>(asio::co_spawn(
        blockingExecutor(),
        [work = std::move(work)]() mutable -> Task<std::optional<T>> { co_return work(); },
        asio::use_awaitable));
  }
}

}  // namespace dorv
