#pragma once

// The policy of a batch of devices: the verdict of each, with what the user sees of it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/devices/verdict.h"
#include "base/context.h"

namespace dorv::agent::devices {

struct DevInfo {
  std::string policy;  // "" = may be shared, else a refusal code
  std::string product;
  std::string media;
  bool special = false;  // liftable by hand
  std::vector<std::string> classes;
  int64_t sizeGB = 0;
};

// Blocking (device tree, one PowerShell run when the batch holds storage): callers on an I/O
// thread go through `offload`.
std::map<std::string, DevInfo> policies(const Context& ctx, const std::vector<std::string>& instanceIds,
                                        const PolicyInputs& inputs);

}  // namespace dorv::agent::devices
