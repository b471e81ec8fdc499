#pragma once

// Running coroutine test bodies. gtest's ASSERT_* macros `return`, which a coroutine may not,
// so coroutine bodies use CO_ASSERT_* instead.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "base/async.h"

namespace dorv::testing {

// Runs `body(executor)` to completion on a fresh io_context; an exception fails the test.
// Tasks the body started get a while to end after it; a body cut short by a failed CO_ASSERT
// leaves an agent running, which would otherwise keep the test until its time-out.
template <class F>
void runTask(F body) {
  asio::io_context io;
  bool over = false;
  asio::co_spawn(io, body(io.get_executor()), [&over](std::exception_ptr e) {
    over = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "task threw: " << ex.what();
    }
  });
  while (!over && !io.stopped()) io.run_one();
  io.run_for(std::chrono::seconds(30));
  if (!io.stopped()) {
    ADD_FAILURE() << "tasks still running 30 s after the test body ended";
  }
}

}  // namespace dorv::testing

#define CO_ASSERT_TRUE(cond)                          \
  if (!(cond)) {                                      \
    ADD_FAILURE() << "assertion failed: " << #cond;   \
    co_return;                                        \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// Shows both sides when they differ.
#define CO_ASSERT_EQ(a, b) \
  if (!((a) == (b))) {     \
    EXPECT_EQ(a, b);       \
    co_return;             \
  }
