#pragma once

// One simulated agent of a benchmark rig: its own I/O thread and the tasks it runs there, so the
// two ends of a path compete for the cores as two agents on two computers would not share one.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "base/task_group.h"

namespace dorv::bench {

struct AgentSide {
  explicit AgentSide(const char* name) : tasks(io.get_executor(), name) {}
  ~AgentSide() { stop(); }

  void run() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  TaskGroup tasks;
  std::thread thread;
};

}  // namespace dorv::bench
