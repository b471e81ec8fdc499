#pragma once

// Drives an io_context for one task of a benchmark whose clients keep it busy for ever (their
// readers never end), so io.run() would not return.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "base/async.h"

namespace dorv::bench {

// Runs `task` on `io` until it completes.
template <class T>
T runUntilDone(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!out) io.run_one();
  return std::move(*out);
}

}  // namespace dorv::bench
