#pragma once

// The filter host on the computer itself: the service manager, the registry, the device tree
// and PowerShell for the hub restart.

#include <memory>
#include <string>

#include "agent/components/scoped_filter.h"
#include "base/context.h"

namespace dorv::agent {

std::unique_ptr<FilterHost> winFilter(const Context& ctx);

// The instance id of the emulated controller's root hub; empty when there is none.
std::string virtualHub();

}  // namespace dorv::agent
