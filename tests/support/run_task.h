#pragma once

// Running coroutine test bodies. gtest's ASSERT_* macros `return`, which a coroutine may not,
// so coroutine bodies use CO_ASSERT_* instead.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "base/async.h"

namespace dorv::testing {

// Runs `body(executor)` to completion on a fresh io_context; an exception fails the test.
template <class F>
void runTask(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "task threw: " << ex.what();
    }
  });
  io.run();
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
