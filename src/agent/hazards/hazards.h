#pragma once

// USB devices known to crash Windows are disabled once each, when the service starts. The ids
// already disabled are kept in "hazards.done", so a device its user enables again stays on.

#include <cstdint>
#include <string>
#include <vector>

#include "base/async.h"

namespace dorv::agent {

struct Hazard {
  std::string prefix;  // of the device instance id
  std::string reason;
};
const std::vector<Hazard>& hazardList();

struct DisableCommand {
  std::string program;
  std::vector<std::string> args;
};
// pnputil on builds above 19040, which know /disable-device; PowerShell before them.
DisableCommand disableDeviceCmd(uint32_t build, const std::string& instanceId);

// Disables the present hazardous devices not yet in `donePath` (empty: nothing is done).
Task<void> DisableHazards(Context ctx, std::string donePath);

}  // namespace dorv::agent
