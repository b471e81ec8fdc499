/*
 * Counts refusals under a mutex and logs the total with a warning.
 */
#include "agent/lan/refusals.h"

#include "base/log.h"

namespace dorv::agent::lan {

void Refusals::refused(const std::string& from, const Error& err) {
  std::lock_guard lock(mu);
  ++count;
  const auto now = timing::now();
  // Refusals at 0, 10 and 70 s give two warnings, with counts 1 and 2.
  if (reportedAt && now - *reportedAt < std::chrono::seconds(60)) return;
  log::warn("LAN direct refused", {{"from", from}, {"err", err}, {"count", count}});
  count = 0;
  reportedAt = now;
}

}  // namespace dorv::agent::lan
