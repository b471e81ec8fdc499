#include "base/context.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dorv {

const Error kCanceled = Error::make("context canceled");
const Error kDeadlineExceeded = Error::make("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<timing::Clock::time_point> deadline;
  Subscription parentLink;  // keeps this child registered with its parent
  uint64_t timerId = 0;

  ~State();

  void end(const Error& cause) {
    std::map<uint64_t, std::function<void()>> toCall;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      toCall.swap(callbacks);
    }
    for (auto& [id, fn] : toCall) fn();
  }
};

struct Context::Subscription::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id;
};

Context::Subscription::Subscription() = default;
Context::Subscription::Subscription(Subscription&&) noexcept = default;

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(impl_->id);
  }
}

namespace {

// One thread ends contexts at their deadlines, so a deadline needs no executor.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: contexts outlive main
    return *timer;
  }

  uint64_t add(timing::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    byTime_.emplace(std::make_pair(when, id), std::move(state));
    cv_.notify_one();
    return id;
  }

  void remove(timing::Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    byTime_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: while waiting the lock is released and the entry may be removed.
      const timing::Clock::time_point when = first->first.first;
      if (when > timing::Clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      byTime_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->end(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<std::pair<timing::Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> byTime_;
};

}  // namespace

Context::State::~State() {
  if (timerId != 0 && deadline) DeadlineTimer::instance().remove(*deadline, timerId);
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> weak = child;
  child->parentLink = onDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->end(p ? p->err : kCanceled);
  });
  return Context(child);
}

Context Context::withTimeout(timing::Duration nominal) const {
  return withDeadline(timing::Clock::now() + timing::scaled(nominal));
}

Context Context::withDeadline(timing::Clock::time_point when) const {
  Context child = withCancel();
  if (child.s_->deadline && *child.s_->deadline <= when) return child;
  child.s_->deadline = when;
  if (when <= timing::Clock::now()) {
    child.s_->end(kDeadlineExceeded);
  } else {
    child.s_->timerId = DeadlineTimer::instance().add(when, child.s_);
  }
  return child;
}

void Context::cancel(Error cause) const { s_->end(cause ? cause : kCanceled); }

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<timing::Clock::time_point> Context::deadline() const { return s_->deadline; }

Context::Subscription Context::onDone(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      sub.impl_ = std::make_unique<Subscription::Impl>(Subscription::Impl{s_, id});
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace dorv
