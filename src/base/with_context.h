#pragma once

// Races an operation against a Context. Apart from async.h because the `||` operator it needs
// is a heavy header that only the few files racing awaitables should parse.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

#include "base/async.h"

namespace dorv {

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
