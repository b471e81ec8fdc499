/*
 * Implements cancellation as shared states linked by callbacks. A child registers a callback with
 * its parent through onDone, and ending the parent runs it, which ends the child with the parent's
 * error. A deadline is one more such trigger, scheduled on the clock in use when the child is
 * made. Whichever trigger comes first sets the error, and later ones find it set and do nothing.
 */
#include "base/context.h"

#include "base/clock.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace dorv {

const Error kCanceled = Error::make("context canceled");
const Error kDeadlineExceeded = Error::make("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Written only while a new child is being built, before its context is handed out, so it is read
  // without mu.
  std::optional<timing::TimePoint> deadline;
  Subscription parentLink;  // keeps this child registered with its parent
  std::shared_ptr<timing::TimeSource> clock;  // set while a deadline call is pending there
  uint64_t timerId = 0;

  ~State();

  void end(const Error& cause) {
    std::map<uint64_t, std::function<void()>> toCall;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      // The callbacks leave the map under the lock and run after it is released, since they may
      // read this context or destroy a Subscription, and both take mu.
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
    // Takes over the old registration so that its destructor removes the callback; replacing impl_
    // directly would free the record and leave the callback registered.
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


Context::State::~State() {
  // Without this, a context dropped early would leave its call in the clock's agenda until the
  // deadline.
  if (clock) clock->cancel(timerId);
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> weak = child;
  // If the parent has already ended, onDone runs this at once and the child is returned already
  // ended. The weak pointers keep the callback from holding either state alive.
  child->parentLink = onDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->end(p ? p->err : kCanceled);
  });
  return Context(child);
}

Context Context::withTimeout(timing::Duration nominal) const {
  return withDeadline(timing::now() + timing::scaled(nominal));
}

Context Context::withDeadline(timing::Clock::time_point when) const {
  Context child = withCancel();
  // An inherited deadline that is no later wins and needs no timer here: with a parent due at 5 s
  // and `when` at 8 s, the parent's own end reaches the child at 5 s.
  if (child.s_->deadline && *child.s_->deadline <= when) return child;
  child.s_->deadline = when;
  auto clock = timing::source();
  if (when <= clock->now()) {
    child.s_->end(kDeadlineExceeded);
    return child;
  }
  std::weak_ptr<State> weak = child.s_;
  child.s_->timerId = clock->at(when, [weak] {
    if (auto s = weak.lock()) s->end(kDeadlineExceeded);
  });
  child.s_->clock = std::move(clock);
  return child;
}

// An empty cause is replaced because a state without an error counts as live.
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
  // Runs outside the lock so `fn` may use this context; the returned subscription is empty, with
  // nothing to unregister.
  fn();
  return sub;
}

}  // namespace dorv
