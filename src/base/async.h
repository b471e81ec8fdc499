#pragma once

// Asio coroutine helpers that tie awaitables to a Context: a wait ends when its context ends,
// and a deadline is one line at the call.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <variant>

#include "base/context.h"
#include "base/result.h"

namespace dorv {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Completes when `ctx` ends. Cancelled cleanly when it loses a `||` race.
Task<void> waitDone(Context ctx);

// Waits `nominal` (scaled) or until `ctx` ends; returns ctx.err() when the context ended first.
Task<Error> sleepFor(Context ctx, timing::Duration nominal);

// Runs `op` until it completes or `ctx` ends, whichever is first; the loser is cancelled.
// When the context wins, the result is ctx.err().
template <class T>
Task<Result<T>> withContext(Context ctx, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto done = ctx;
  auto r = co_await (std::move(op) || waitDone(std::move(done)));
  if (r.index() == 0) co_return Result<T>(std::move(std::get<0>(r)));
  co_return Result<T>(ctx.err());
}

// The void form: an empty Error when `op` completed, ctx.err() when the context ended first.
inline Task<Error> withContext(Context ctx, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto done = ctx;
  auto r = co_await (std::move(op) || waitDone(std::move(done)));
  if (r.index() == 0) co_return Error();
  co_return ctx.err();
}

}  // namespace dorv
