#pragma once

// Tasks started by one owner. Each has a name; whatever escapes it is logged with that name;
// the owner joins them before it goes, so nothing runs on after its owner is gone.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "base/async.h"

namespace dorv {

class TaskGroup {
 public:
  TaskGroup(asio::any_io_executor executor, std::string owner);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once on the group's executor.
  void spawn(std::string name, Task<void> task);

  // Completes when no task of the group is running. Ending them is the owner's part (it
  // cancels the context they were given), so a join never cuts a task short.
  Task<void> join();

  size_t running() const;
  // Tasks running in every group of the process.
  static size_t runningInProcess();

  struct State;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace dorv
