#pragma once

// Asio coroutine helpers that tie awaitables to a Context: a wait ends when its context ends.
// Racing an operation against a context is base/with_context.h.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace dorv
