#pragma once

// Service manager steps of the components: start and stop wait, within a bound, for the
// service to get there.

#include <string_view>

#include "base/error.h"
#include "platform/service_control.h"

namespace dorv::agent {

// 0 when the state cannot be read.
int serviceState(std::string_view name);
bool serviceRunning(std::string_view name);

// Already running is no error. Success once the service runs or the polls run out.
Error startService(std::string_view name);
// Not active is no error. Success once stopped or the polls run out.
Error stopService(std::string_view name);
Error setStartType(std::string_view name, plat::StartType type);

}  // namespace dorv::agent
