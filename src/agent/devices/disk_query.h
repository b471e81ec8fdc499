#pragma once

// Media type and size of disks, asked of Windows Management Instrumentation.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace dorv::agent::devices {

struct DiskFacts {
  std::string media;
  int64_t sizeGB = 0;  // whole GiB, rounded up
};

// By disk instance id; disks Windows does not know, and every disk when the query fails, are
// left out.
std::map<std::string, DiskFacts> diskFacts(const Context& ctx, const std::vector<std::string>& diskIds);

}  // namespace dorv::agent::devices
