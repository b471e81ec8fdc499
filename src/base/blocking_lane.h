#pragma once

// One class of blocking work (tool runs, file transfers' disk I/O, Windows calls that may hang,
// short platform calls) on threads of its own, so that work of one class that hangs never holds
// up another. The lane grows a thread whenever work would wait, up to its bound; at the bound
// work queues and the lane says so in the log, at most once a minute. Threads idle for a while retire.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"

namespace dorv {

class BlockingLane {
 public:
  struct Limits {
    size_t maxThreads;
    std::chrono::milliseconds idleRetire;
  };
  struct Load {
    size_t threads = 0;
    size_t busy = 0;
    size_t queued = 0;
  };

  BlockingLane(std::string name, Limits limits);
  // Waits for the work already given to end.
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `run` on a thread of the lane, then calls `finish(true)`. When `wanted` ends before a
  // thread took the work up, `run` never runs and `finish(false)` is called at once, on the
  // thread that ended it. `run` must not throw; `finish` must not block.
  void submit(std::function<void()> run, std::function<void(bool ran)> finish,
              std::optional<Context> wanted = std::nullopt);

  Load load() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dorv
