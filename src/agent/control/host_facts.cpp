#include "agent/control/host_facts.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

std::string localHostName() {
  auto name = plat::host().sysInfo->hostName();
  return name ? *name : std::string();
}

std::string localWindowsVersion() {
  auto v = plat::host().sysInfo->osVersion();
  if (!v) return "";
  return fmt::format("{}.{}.{}", v->major, v->minor, v->build);
}

Result<std::set<std::string>> runningProcessNames() {
  auto snapshot = plat::host().processes->snapshot();
  if (!snapshot) return snapshot.error();
  std::set<std::string> names;
  for (const auto& p : *snapshot) {
    if (!p.exeName.empty()) names.insert(toLower(p.exeName));
  }
  return names;
}

}  // namespace

HostFacts HostFacts::native() { return HostFacts{localHostName, localWindowsVersion, runningProcessNames}; }

}  // namespace dorv::agent
