#pragma once

// The agent as the Windows service "DORVAgent": the console's "service install|uninstall|
// start|stop", and whether the service runs.

#include <string_view>

#include "base/error.h"

namespace dorv::app {

inline constexpr std::string_view kServiceName = "DORVAgent";

// The service manager's own errors come back as they are ("already exists", ...).
Error serviceCmd(std::string_view command);
// The service exists and is running or starting.
bool serviceRunning();

}  // namespace dorv::app
