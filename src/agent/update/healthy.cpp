/*
 * Uses a cancellable context as a one-way flag: marking cancels it, and a waiter wakes on that or
 * on its own context.
 */
#include "agent/update/healthy.h"

#include "base/with_context.h"

namespace dorv::agent::update {

Task<bool> HealthySignal::wait(Context ctx) const {
  if (marked()) co_return true;
  (void)co_await withContext(std::move(ctx), waitDone(signal_));
  co_return marked();
}

const HealthySignal& processHealthy() {
  static const HealthySignal signal;
  return signal;
}

void MarkHealthy() {
  processHealthy().mark();
}

}  // namespace dorv::agent::update
