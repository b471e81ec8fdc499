#pragma once

// The one clock behind the agent's timers and every context deadline. Production runs on the
// steady clock; a test installs a manual clock and moves time itself, so time-outs, back-offs
// and periodic loops behave the same on an idle machine and on a loaded one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/timing.h"

namespace dorv::timing {

using TimePoint = Clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() = 0;
  // Calls `fire` once, on any thread, when `when` has come; never while holding a lock of the
  // source, so `fire` may schedule again. The id cancels it.
  virtual uint64_t at(TimePoint when, std::function<void()> fire) = 0;
  virtual void cancel(uint64_t id) = 0;
};

// Calls waiting for their time, earliest first; the sources keep theirs in one. Not
// thread-safe: its owner locks.
class Agenda {
 public:
  uint64_t add(TimePoint when, std::function<void()> fire);
  void cancel(uint64_t id);
  std::optional<TimePoint> next() const;
  bool has(TimePoint when) const;
  // Takes out the earliest call when it is due by `by`, with its time.
  std::optional<std::pair<TimePoint, std::function<void()>>> takeDue(TimePoint by);

 private:
  uint64_t nextId_ = 1;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> pending_;
  std::map<uint64_t, TimePoint> byId_;
};

// The source in use; the steady clock unless a test installed another.
std::shared_ptr<TimeSource> source();
TimePoint now();

// Time that moves only when told. Fires what came due on the thread that advanced it.
class ManualClock final : public TimeSource {
 public:
  TimePoint now() override;
  uint64_t at(TimePoint when, std::function<void()> fire) override;
  void cancel(uint64_t id) override;

  void advance(Duration by);
  // The earliest pending call, if any: what a waiting task waits for.
  std::optional<TimePoint> next();
  // Whether a call is pending for exactly `when`.
  bool pendingAt(TimePoint when);

 private:
  std::mutex mu_;
  TimePoint now_ = Clock::now();
  Agenda agenda_;
};

// Installs a manual clock for the life of this object (tests only; one at a time). Deadlines
// set before it keep the clock that set them.
class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace dorv::timing
