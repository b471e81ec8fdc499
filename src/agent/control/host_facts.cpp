/*
 * Answers the agent's questions about its machine through the platform layer, bundled by native()
 * as plain functions.
 */
#include "agent/control/host_facts.h"

#include "agent/state/system_text.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

std::string localHostName() {
  // A failed lookup becomes an empty name, not an error.
  auto name = plat::host().sysInfo->hostName();
  return name ? *name : std::string();
}

Result<std::set<std::string>> runningProcessNames() {
  auto snapshot = plat::host().processes->snapshot();
  if (!snapshot) return snapshot.error();
  std::set<std::string> names;
  for (const auto& p : *snapshot) {
    // Processes sharing a name collapse into one entry; unnamed ones are skipped.
    if (!p.exeName.empty()) names.insert(toLower(p.exeName));
  }
  return names;
}

}  // namespace

HostFacts HostFacts::native() { return HostFacts{localHostName, osVersion, runningProcessNames}; }

}  // namespace dorv::agent
