#pragma once

// Blocking work (tool runs, file writes, platform calls) runs on a small pool of its own and
// is awaited, so an I/O thread never blocks.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.h"

namespace dorv {

// Runs `work` on the blocking pool; the caller resumes on its own executor. An exception
// thrown by `work` reaches the caller.
Task<void> offloadWork(std::function<void()> work);

template <class F>
Task<std::invoke_result_t<F&>> offload(F work) {
  using T = std::invoke_result_t<F&>;
  // Named jobs: g++ 12 destroys some temporaries of a co_await expression twice.
  if constexpr (std::is_void_v<T>) {
    std::function<void()> job = std::move(work);
    co_await offloadWork(std::move(job));
  } else {
    std::optional<T> out;
    std::function<void()> job = [&out, &work] { out.emplace(work()); };
    co_await offloadWork(std::move(job));
    co_return std::move(*out);
  }
}

}  // namespace dorv
