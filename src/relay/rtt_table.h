#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dorv::relay {

// Round-trip times in whole milliseconds (0 = not reachable) by name: "main" for the
// coordination server, a relay's name for each relay.
using RttMap = std::map<std::string, int64_t>;

// Whether a fresh measurement should replace the current map: a different set of names, a value
// that became or stopped being 0, or a change above 5 ms that is also above a fifth of the old
// value. Small drifts keep the old map, so the server is not told about noise.
bool rttChanged(const RttMap& current, const RttMap& next);

// The map as logs show it: "map[main:40 r1:100]".
std::string rttText(const RttMap& rtt);

// The last reported round-trip times, replaced whole, never edited. Thread-safe.
class RelayRtt {
 public:
  // A copy of the current map; none before the first measurement.
  std::optional<RttMap> rttCopy() const;

  // Takes `next` when it counts as changed; returns whether it did.
  bool replaceIfChanged(RttMap next);

 private:
  mutable std::mutex mu_;
  std::optional<RttMap> relayRTT_;
};

}  // namespace dorv::relay
