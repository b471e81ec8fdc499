#pragma once

// Waiting for work that may hang in Windows (a flush, an eject request, a volume lock) without
// giving it up: the work runs as a task of its owner's group, the caller waits for it up to a
// limit of the agent's clock, and a result that comes too late still reaches a handler, so a
// volume locked after the caller left is unlocked again. The limit counts from the caller's
// ask: work still waiting for a thread when the caller gives up never begins.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/offload.h"
#include "base/task_group.h"
#include "base/with_context.h"

namespace dorv::agent::volumes {

namespace detail {

template <class T>
struct Handover {
  std::mutex mu;
  std::optional<T> result;
  bool abandoned = false;
  std::function<void(T)> late;
  Context finished = Context::background().withCancel();
};

// Ends `finished` however the work ends, so a waiter never waits out its limit for a task
// that failed.
struct FinishOnExit {
  Context finished;
  ~FinishOnExit() { finished.cancel(); }
};

template <class T>
Task<void> handOver(std::shared_ptr<Handover<T>> h, Task<std::optional<T>> work) {
  FinishOnExit finish{h->finished};
  std::optional<T> value = co_await std::move(work);
  if (!value) co_return;  // never began: nothing to hand over
  std::function<void(T)> late;
  {
    std::lock_guard lock(h->mu);
    if (!h->abandoned) {
      h->result = std::move(value);
      co_return;
    }
    late = std::move(h->late);
  }
  if (late) late(std::move(*value));
}

}  // namespace detail

// The result of the work `start(wanted)` begins, or none when `limit` passed (or `ctx` ended)
// first. `wanted` ends when the caller gives up: work that has not begun by then answers none
// and never begins; work under way goes on and its result is given to `late` when it ends.
template <class T, class Start>
Task<std::optional<T>> waitBounded(TaskGroup& tasks, std::string name, Context ctx,
                                   timing::Duration limit, Start start,
                                   std::function<void(T)> late) {
  auto h = std::make_shared<detail::Handover<T>>();
  Context finished = h->finished;
  Context wanted = ctx.withCancel();
  Context bound = ctx.withTimeout(limit);
  Task<std::optional<T>> work = start(wanted);
  tasks.spawn(std::move(name), detail::handOver<T>(h, std::move(work)));
  Task<void> done = waitDone(finished);
  co_await withContext(bound, std::move(done));
  {
    std::lock_guard lock(h->mu);
    if (h->result) co_return std::move(*h->result);
    h->abandoned = true;
    h->late = std::move(late);
  }
  wanted.cancel();
  co_return std::nullopt;
}

// One blocking call on the lane of Windows calls that may hang, for waitBounded.
template <class F>
auto hangingCall(F blocking) {
  return [blocking = std::move(blocking)](Context wanted) mutable {
    return offloadWhile(Lane::MayHang, std::move(wanted), std::move(blocking));
  };
}

}  // namespace dorv::agent::volumes
