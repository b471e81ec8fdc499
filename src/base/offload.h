#pragma once

// Blocking work (tool runs, file writes, platform calls) runs on threads of its own and is
// awaited, so an I/O thread never blocks. Each class of work has its own lane (see
// base/blocking_lane.h), so that calls which hang in one class hold up no other.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.h"
#include "base/context.h"

namespace dorv {

enum class Lane {
  Platform,  // short platform calls: registry, host facts, state files, the device tree
  Tools,     // runs of outside programs
  Files,     // disk I/O of file transfers
  MayHang,   // Windows calls that may never answer: eject requests, flushes, volume locks
};

// The most threads a lane runs at once.
size_t laneLimit(Lane lane);

namespace detail {

// Runs `job` on `lane`; the caller resumes on its own executor. False when `wanted` ended
// before a thread took the job up: it then never runs.
Task<bool> runOnLane(Lane lane, std::function<void()> job, std::optional<Context> wanted);

template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr thrown;
};

// Wraps `work` so that its result or exception lands in `out`; shared, so that a move-only
// callable fits a std::function.
template <class T, class F>
std::function<void()> landIn(std::shared_ptr<Outcome<T>> out, F work) {
  auto held = std::make_shared<F>(std::move(work));
  return [out, held] {
    try {
      if constexpr (std::is_void_v<T>) {
        (*held)();
        out->value = true;
      } else {
        out->value.emplace((*held)());
      }
    } catch (...) {
      out->thrown = std::current_exception();
    }
  };
}

template <class T>
Task<T> awaitLane(Lane lane, std::function<void()> job, std::shared_ptr<Outcome<T>> out) {
  Task<bool> running = runOnLane(lane, job, std::nullopt);
  (void)co_await std::move(running);
  if (out->thrown) std::rethrow_exception(out->thrown);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out->value);
}

template <class T>
Task<std::optional<T>> awaitLaneWhile(Lane lane, Context wanted, std::function<void()> job,
                                      std::shared_ptr<Outcome<T>> out) {
  Task<bool> running = runOnLane(lane, job, wanted);
  const bool ran = co_await std::move(running);
  if (!ran) co_return std::nullopt;
  if (out->thrown) std::rethrow_exception(out->thrown);
  co_return std::move(out->value);
}

}  // namespace detail

// Runs `work` on `lane`; the caller resumes on its own executor. An exception thrown by
// `work` reaches the caller. Not a coroutine itself: g++ 12 can destroy a coroutine's
// by-value parameter after it was moved from.
template <class F>
Task<std::invoke_result_t<F&>> offload(Lane lane, F work) {
  using T = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::Outcome<T>>();
  return detail::awaitLane<T>(lane, detail::landIn<T>(out, std::move(work)), out);
}

// Short platform work.
template <class F>
Task<std::invoke_result_t<F&>> offload(F work) {
  return offload(Lane::Platform, std::move(work));
}

// Runs `work` on `lane` unless `wanted` ends before a thread takes it up; the caller then has
// none at once, and the work never runs. This is how a wait's limit covers its time in the queue.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> offloadWhile(Lane lane, Context wanted, F work) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "the caller needs to tell a result from none");
  auto out = std::make_shared<detail::Outcome<T>>();
  return detail::awaitLaneWhile<T>(lane, std::move(wanted), detail::landIn<T>(out, std::move(work)), out);
}

}  // namespace dorv
