/*
 * Limits failed attempts per address within a window that opens at its first failure; both calls
 * first drop expired counts.
 */
#include "server/core/attempt_limiter.h"

namespace dorv::server {

void AttemptLimiter::forgetOld(timing::TimePoint now) {
  for (auto it = counts_.begin(); it != counts_.end();) {
    it = now - it->second.since >= window_ ? counts_.erase(it) : std::next(it);
  }
}

bool AttemptLimiter::allowed(const std::string& address) {
  forgetOld(timing::now());
  auto it = counts_.find(address);
  return it == counts_.end() || it->second.failures < allowed_;
}

void AttemptLimiter::failed(const std::string& address) {
  auto now = timing::now();
  forgetOld(now);
  // An existing entry keeps its start time, so later failures do not extend the window.
  auto [it, added] = counts_.try_emplace(address, Count{0, now});
  ++it->second.failures;
}

}  // namespace dorv::server
