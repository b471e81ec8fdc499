#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/timing.h"

namespace dorv {

// The errors a context ends with.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// A cancellable context: a tree of cancellation with an optional deadline. Copies share one
// state; cancelling a context cancels every context derived from it. Every long task takes one
// and ends when it ends. Thread-safe.
class Context {
 public:
  // Unregisters a done-callback when destroyed.
  class Subscription {
   public:
    // Out of line: the members need the complete Impl, which only context.cpp has.
    Subscription();
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // A context that never ends by itself.
  static Context background();

  // A child that ends with this context, or earlier when cancelled.
  Context withCancel() const;
  // A child that also ends `nominal` from now (taken through timing::scaled).
  Context withTimeout(timing::Duration nominal) const;
  // A child that also ends at `when`, a time point of the agent's clock (timing::now()).
  Context withDeadline(timing::Clock::time_point when) const;

  // Ends this context and its children with kCanceled (or `cause`); later calls do nothing.
  void cancel(Error cause = kCanceled) const;

  bool done() const;
  // Empty while live; the error it ended with afterwards.
  Error err() const;
  std::optional<timing::Clock::time_point> deadline() const;

  // Calls `fn` once when the context ends, at once (on this thread) when it already has.
  // `fn` runs on whatever thread ends the context and must not block.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace dorv
