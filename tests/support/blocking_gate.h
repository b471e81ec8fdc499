#pragma once

// A blocking call that holds its thread until the test lets it go: a call Windows never
// answers, for as long as the test needs one.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dorv::testing {

class Gate {
 public:
  // Blocks until open() was called.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    opened_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // How many calls are held right now.
  size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  size_t waiting_ = 0;
};

}  // namespace dorv::testing
