/*
 * Converts the port number that envPort chooses to text.
 */
#include "agent/sessions/usbipd_port.h"

#include "agent/state/env_port.h"

namespace dorv::agent {

std::string usbipdPort() { return std::to_string(envPort("DORV_USBIPD_PORT", 3240)); }

}  // namespace dorv::agent
