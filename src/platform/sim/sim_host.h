#pragma once

#include <memory>

#include "platform/host.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Every interface backed by one simulated computer; the native host of Linux builds uses the
// world of DORV_SIM_ROOT.
std::shared_ptr<Host> makeSimHost(const World& world);

}  // namespace dorv::plat::sim
