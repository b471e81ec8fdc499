#pragma once

// Runs a long task (an agent's Run, runAgent) in the background of a coroutine test.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <memory>

#include "base/async.h"
#include "base/context.h"
#include "support/eventually.h"

namespace dorv::testing {

// `stop` cancels the task and waits for it to return. A test that ends early still cancels
// it, so the test's io_context can finish.
struct BackgroundRun {
  Context ctx = Context::background().withCancel();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<Error> result = std::make_shared<Error>();

  ~BackgroundRun() { ctx.cancel(); }

  void start(asio::any_io_executor ex, std::function<Task<Error>(Context)> body) {
    asio::co_spawn(ex, [ctx = ctx, done = done, result = result, body = std::move(body)]() -> Task<void> {
      *result = co_await body(ctx);
      *done = true;
    }, asio::detached);
  }
  Task<bool> stop() {
    ctx.cancel();
    // A named predicate: g++ 12 destroys a capturing lambda temporary in a co_await twice.
    std::function<bool()> finished = [flag = done] { return *flag; };
    bool ended = co_await eventually(finished);
    co_return ended;
  }
};

}  // namespace dorv::testing
