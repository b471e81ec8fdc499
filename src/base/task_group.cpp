#include "base/task_group.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace dorv {

namespace {
std::atomic<size_t> inProcess{0};
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string whatOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

// Shared with every running task, so a task that ends after its group object is gone still
// has somewhere to report.
struct TaskGroup::State {
  std::string owner;
  mutable std::mutex mu;
  size_t running = 0;
  std::vector<std::shared_ptr<Signal>> joiners;

  void finished() {
    --inProcess;
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(mu);
      if (--running == 0) wake.swap(joiners);
    }
    for (auto& signal : wake) signal->try_send(boost::system::error_code());
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string owner)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->owner = std::move(owner);
}

void TaskGroup::spawn(std::string name, Task<void> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  ++inProcess;
  asio::co_spawn(executor_, std::move(task),
                 [state = state_, name = std::move(name)](std::exception_ptr e) {
                   if (e) {
                     log::error("task failed",
                                {{"owner", state->owner}, {"task", name}, {"err", whatOf(e)}});
                   }
                   state->finished();
                 });
}

Task<void> TaskGroup::join() {
  // Room for one message keeps a signal sent between the unlock and async_receive; without it the
  // join could miss its wake-up.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mu);
    if (state_->running == 0) co_return;
    state_->joiners.push_back(signal);
  }
  co_await signal->async_receive(asio::use_awaitable);
}

size_t TaskGroup::runningInProcess() { return inProcess.load(); }

size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace dorv
