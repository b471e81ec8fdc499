/*
 * Reads the machine file into a record and words it as a phrase naming this computer for the
 * console.
 */
#include "app/console/machine_info.h"

#include <fmt/core.h>

#include "agent/state/data_files.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/host.h"

namespace dorv::app {

MachineInfo readMachine() {
  MachineInfo info;
  std::string path = agent::machineFilePath();
  if (path.empty()) return info;
  auto text = readFile(path);
  // decode returns an error, so true means failure; a fresh record is returned because info may
  // already be partly filled.
  if (!text || json::decode(*text, info)) return MachineInfo{};
  return info;
}

std::string who(const MachineInfo& info, bool russian) {
  std::string name = info.name;
  // If the host name cannot be had either, the quotes stay empty.
  if (name.empty()) {
    auto host = plat::host().sysInfo->hostName();
    if (host) name = *host;
  }
  if (!info.account.empty()) {
    return russian ? fmt::format("компьютер «{}» в аккаунте {}", name, info.account)
                   : fmt::format("computer “{}” in the account {}", name, info.account);
  }
  return russian ? fmt::format("компьютер «{}»", name) : fmt::format("computer “{}”", name);
}

}  // namespace dorv::app
