/*
 * Keeps the last accepted map behind a mutex and decides whether a newer one differs enough to
 * replace it.
 */
#include "relay/rtt_table.h"

#include <cstdlib>

namespace dorv::relay {

bool rttChanged(const RttMap& current, const RttMap& next) {
  if (current.size() != next.size()) return true;
  // With equal sizes, finding each new name in `current` proves the name sets are the same.
  for (const auto& [name, value] : next) {
    const auto old = current.find(name);
    if (old == current.end()) return true;
    if ((old->second == 0) != (value == 0)) return true;
    const int64_t d = std::llabs(value - old->second);
    // From 40, a move of 8 is kept (40 < 40 fails), while 9 counts as changed (40 < 45).
    if (d > 5 && old->second < 5 * d) return true;
  }
  return false;
}

std::string rttText(const RttMap& rtt) {
  std::string out = "map[";
  for (const auto& [name, ms] : rtt) {
    if (out.size() > 4) out += ' ';
    out += name + ':' + std::to_string(ms);
  }
  return out + "]";
}

std::optional<RttMap> RelayRtt::rttCopy() const {
  std::lock_guard lock(mu_);
  return relayRTT_;
}

bool RelayRtt::replaceIfChanged(RttMap next) {
  std::lock_guard lock(mu_);
  if (relayRTT_ && !rttChanged(*relayRTT_, next)) return false;
  relayRTT_ = std::move(next);
  return true;
}

}  // namespace dorv::relay
