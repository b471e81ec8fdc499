#pragma once

// Real-time polling on a test's own thread, for what no clock of the agent drives: other
// processes, threads of their own. Coroutine tests use eventually.h.

#include <chrono>
#include <functional>
#include <thread>

namespace dorv::testing {

// True once `done` holds; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace dorv::testing
