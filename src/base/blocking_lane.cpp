#include "base/blocking_lane.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace dorv {

namespace {

// A lane busy with bursts of short work (a copy's blocks) fills and empties many times a
// second; telling every filling would drown the log.
constexpr auto kTellFullEvery = std::chrono::minutes(1);

struct Work {
  std::function<void()> run;
  std::function<void(bool)> finish;
  std::optional<Context> wanted;
  Context::Subscription dropOnEnd;
};

}  // namespace

struct BlockingLane::State {
  std::string name;
  Limits limits;
  mutable std::mutex mu;
  std::condition_variable queuedOrStopping;
  std::condition_variable allGone;
  std::deque<std::shared_ptr<Work>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  std::optional<timing::TimePoint> toldFullAt;

  State(std::string n, Limits l) : name(std::move(n)), limits(l) {}

  Load loadLocked() const { return {threads, threads - idle, queue.size()}; }

  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        const auto retire = std::chrono::steady_clock::now() + limits.idleRetire;
        const bool woken = queuedOrStopping.wait_until(lock, retire, [this] { return !queue.empty() || stopping; });
        --idle;
        // Idle too long, or stopping with nothing left to do.
        if (!woken || queue.empty()) {
          --threads;
          allGone.notify_all();
          return;
        }
      }
      std::shared_ptr<Work> work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      const bool wanted = !work->wanted || !work->wanted->done();
      if (wanted) work->run();
      work->finish(wanted);
      work.reset();
      lock.lock();
    }
  }

  // Takes `work` out of the queue when no thread has taken it yet.
  void drop(const std::shared_ptr<Work>& work) {
    {
      std::lock_guard lock(mu);
      auto it = std::find(queue.begin(), queue.end(), work);
      if (it == queue.end()) return;
      queue.erase(it);
    }
    work->finish(false);
  }
};

BlockingLane::BlockingLane(std::string name, Limits limits)
    : state_(std::make_shared<State>(std::move(name), limits)) {}

BlockingLane::~BlockingLane() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->queuedOrStopping.notify_all();
  state_->allGone.wait(lock, [this] { return state_->threads == 0; });
}

void BlockingLane::submit(std::function<void()> run, std::function<void(bool)> finish,
                          std::optional<Context> wanted) {
  auto work = std::make_shared<Work>(Work{.run = std::move(run), .finish = std::move(finish), .wanted = wanted});
  bool full = false;
  Load load;
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(work);
    if (state_->queue.size() <= state_->idle) {
      state_->queuedOrStopping.notify_one();
    } else if (state_->threads < state_->limits.maxThreads) {
      try {
        std::thread([s = state_] { s->serve(); }).detach();
      } catch (...) {
        // No thread to be had: the caller hears it rather than waiting for one.
        state_->queue.pop_back();
        throw;
      }
      ++state_->threads;
    } else if (const auto now = timing::now(); !state_->toldFullAt || now - *state_->toldFullAt >= kTellFullEvery) {
      full = true;
      state_->toldFullAt = now;
      load = state_->loadLocked();
    }
  }
  if (full) {
    log::warn("blocking lane full, work waits for a thread",
              {{"lane", state_->name}, {"threads", load.threads}, {"busy", load.busy}, {"queued", load.queued}});
  }
  if (!wanted) return;
  // Registered after the work is queued, so an end that comes at once still finds it there.
  // The work holds its subscription, so a context that outlives the work keeps no copy of it.
  work->dropOnEnd = wanted->onDone([lane = std::weak_ptr<State>(state_), weak = std::weak_ptr<Work>(work)] {
    auto s = lane.lock();
    auto w = weak.lock();
    if (s && w) s->drop(w);
  });
}

BlockingLane::Load BlockingLane::load() const {
  std::lock_guard lock(state_->mu);
  return state_->loadLocked();
}

}  // namespace dorv
