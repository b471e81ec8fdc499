/*
 * Checks coroutines that run as a named group, and calls that are moved to another thread and
 * awaited. The group test holds one task at a gate while another throws, and watches from a second
 * group that join stays pending until both have ended. The offload test compares thread ids around
 * each call and follows a result, a side effect and an exception back to the caller.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <thread>

#include "base/offload.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace dorv {
namespace {

using testing::LogCapture;
using testing::ScopedLogCapture;
using testing::runTask;

TEST(TaskGroup, JoinWaitsForEveryTaskAndLogsWhatEscapesByName) {
  ScopedLogCapture logs;
  runTask([&](auto ex) -> Task<void> {
    TaskGroup tasks(ex, "control connection");
    co_await tasks.join();  // nothing running: at once

    // Coroutine lambdas are named: they must outlive the tasks they start.
    auto gate = Context::background().withCancel();
    bool quietEnded = false;
    auto quiet = [&]() -> Task<void> {
      co_await waitDone(gate);
      quietEnded = true;
    };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call throws() itself, before spawn had a task to run.
    auto throws = []() -> Task<void> {
      throw std::runtime_error("bus id gone");
      co_return;
    };
    tasks.spawn("quiet", quiet());
    tasks.spawn("session.export", throws());
    EXPECT_EQ(tasks.running(), 2u);

    bool joined = false;
    auto joiner = [&]() -> Task<void> {
      co_await tasks.join();
      joined = true;
    };
    TaskGroup outer(ex, "test");
    outer.spawn("joiner", joiner());
    // The count falls from 2 to 1 once the throwing task is gone. The quiet task still waits at
    // the gate then, so join must not have returned yet.
    std::function<bool()> failed = [&] { return tasks.running() == 1; };
    CO_ASSERT_TRUE(co_await testing::eventually(failed));
    EXPECT_FALSE(joined);
    // Opening the gate ends quiet, which ends the inner join and then joiner. Waiting for the
    // outer group makes both flags final before they are read.
    gate.cancel();
    co_await outer.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(quietEnded);
  });
  // Only the exception is logged; the normal end of quiet leaves no such record.
  auto failures = logs->withMessage("task failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*LogCapture::attr(failures[0], "owner")), "control connection");
  EXPECT_EQ(std::get<std::string>(*LogCapture::attr(failures[0], "task")), "session.export");
  EXPECT_EQ(std::get<std::string>(*LogCapture::attr(failures[0], "err")), "bus id gone");
}

TEST(Offload, RunsOffTheCallersThreadAndResumesOnIt) {
  runTask([&](auto) -> Task<void> {
    const auto caller = std::this_thread::get_id();
    auto where = [] { return std::this_thread::get_id(); };
    const auto worker = co_await offload(where);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    std::string written;
    auto write = [&written] { written = "machine.json"; };
    co_await offload(write);
    EXPECT_EQ(written, "machine.json");

    // The return type is spelled out because a body that only throws would be deduced as void.
    auto fails = []() -> int { throw std::runtime_error("disk full"); };
    try {
      (void)co_await offload(fails);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
}

}  // namespace
}  // namespace dorv
