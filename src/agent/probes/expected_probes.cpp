#include "agent/probes/expected_probes.h"

#include "agent/lan/hello_line.h"
#include "proto/probe_token.h"

namespace dorv::agent::probes {

void ExpectedProbes::expect(const std::string& hash) {
  if (hash.size() != 64 || !lan::isLanHex(hash)) return;
  const auto now = timing::now();
  std::lock_guard lock(mu);
  std::erase_if(probes, [now](const auto& entry) { return entry.second <= now; });
  if (probes.size() >= kMaxExpected) return;
  probes[hash] = now + kExpectedFor;
}

bool ExpectedProbes::take(const std::string& token) {
  if (!lan::isLanHex(token)) return false;
  const std::string hash = proto::ProbeTokenHash(token);
  const auto now = timing::now();
  std::lock_guard lock(mu);
  auto it = probes.find(hash);
  if (it == probes.end()) return false;
  const bool live = now < it->second;
  probes.erase(it);
  return live;
}

}  // namespace dorv::agent::probes
