/*
 * Runs callbacks at chosen time points, either on one background thread that follows the steady
 * clock or on the thread that advances a manual clock. Both sources keep their waiting calls in an
 * Agenda under their own mutex, take out a due call, release the mutex and then run it, so a
 * callback can schedule or cancel without deadlock. source() chooses between the two under g_mu,
 * and ScopedManualClock sets and clears that choice.
 */
#include "base/clock.h"

#include <condition_variable>
#include <thread>

namespace dorv::timing {

// The key is the time and then the id, so calls for the same time don't collide, and the one added
// first fires first.
uint64_t Agenda::add(TimePoint when, std::function<void()> fire) {
  uint64_t id = nextId_++;
  pending_.emplace(std::make_pair(when, id), std::move(fire));
  byId_.emplace(id, when);
  return id;
}

// byId_ supplies the time half of the key. An id already cancelled or taken out is ignored, so a
// late cancel is harmless but can't stop a callback that has been taken out to run.
void Agenda::cancel(uint64_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  pending_.erase(std::make_pair(it->second, id));
  byId_.erase(it);
}

std::optional<TimePoint> Agenda::next() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.first;
}

bool Agenda::has(TimePoint when) const {
  // Ids start at 1, so the pair with id 0 sorts before every call at `when` and the search lands
  // on the first of them.
  auto it = pending_.lower_bound(std::make_pair(when, uint64_t{0}));
  return it != pending_.end() && it->first.first == when;
}

std::optional<std::pair<TimePoint, std::function<void()>>> Agenda::takeDue(TimePoint by) {
  if (pending_.empty() || pending_.begin()->first.first > by) return std::nullopt;
  auto first = pending_.begin();
  std::pair<TimePoint, std::function<void()>> due{first->first.first, std::move(first->second)};
  byId_.erase(first->first.second);
  pending_.erase(first);
  return due;
}

namespace {

// One thread serves every steady-clock deadline, so a deadline needs no executor.
class SteadySource final : public TimeSource {
 public:
  SteadySource() { std::thread([this] { loop(); }).detach(); }

  TimePoint now() override { return Clock::now(); }

  uint64_t at(TimePoint when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    // The new call may be earlier than the one the loop sleeps for, so the loop must look again.
    // It can't do so before the add, because mu_ is still held here.
    cv_.notify_one();
    return agenda_.add(when, std::move(fire));
  }

  void cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    agenda_.cancel(id);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto next = agenda_.next();
      if (!next) {
        cv_.wait(lock);
        continue;
      }
      auto due = agenda_.takeDue(Clock::now());
      if (!due) {
        // cancel() doesn't wake the loop: a sleep for a cancelled call ends on time, finds nothing
        // due and waits again.
        cv_.wait_until(lock, *next);
        continue;
      }
      lock.unlock();
      due->second();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Agenda agenda_;
};

std::shared_ptr<TimeSource> steady() {
  // Never destroyed: contexts and their deadlines outlive main.
  static auto* s = new std::shared_ptr<TimeSource>(std::make_shared<SteadySource>());
  return *s;
}

std::mutex g_mu;
std::shared_ptr<TimeSource> g_installed;

}  // namespace

std::shared_ptr<TimeSource> source() {
  std::lock_guard lock(g_mu);
  return g_installed ? g_installed : steady();
}

TimePoint now() { return source()->now(); }

TimePoint ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t ManualClock::at(TimePoint when, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return agenda_.add(when, std::move(fire));
}

void ManualClock::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  agenda_.cancel(id);
}

void ManualClock::advance(Duration by) {
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + by;
  // One call at a time, in time order, with the clock at its time: a call may schedule
  // another that is due before the target too.
  while (auto due = agenda_.takeDue(target)) {
    // The maximum keeps an overdue call from turning the clock back. With the clock at 10 and an
    // advance of 5, calls set for 8 and 12 run with the clock at 10 and 12, and it ends at 15.
    now_ = std::max(now_, due->first);
    lock.unlock();
    due->second();
    lock.lock();
  }
  now_ = target;
}

std::optional<TimePoint> ManualClock::next() {
  std::lock_guard lock(mu_);
  return agenda_.next();
}

bool ManualClock::pendingAt(TimePoint when) {
  std::lock_guard lock(mu_);
  return agenda_.has(when);
}

ScopedManualClock::ScopedManualClock() {
  std::lock_guard lock(g_mu);
  g_installed = clock_;
}

ScopedManualClock::~ScopedManualClock() {
  std::lock_guard lock(g_mu);
  if (g_installed == clock_) g_installed.reset();
}

}  // namespace dorv::timing
