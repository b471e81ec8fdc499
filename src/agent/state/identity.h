#pragma once

// Identifiers the agent reports about itself and its computer.

#include <chrono>
#include <string>

namespace dorv::agent {

// The machine GUID Windows keeps in the registry (64-bit view), or empty.
std::string rawMachineID();

// A hash of the machine GUID, so the server recognises a reinstalled computer without learning
// the GUID: 64 lower-case hexadecimal characters, or empty when there is no GUID.
std::string HardwareID();
std::string hardwareIDOf(std::string_view machineGUID);

// Random per process run (16 lower-case hexadecimal characters): lets LAN peers tell this run
// of the agent from an earlier one on the same computer.
const std::string& neighbourID();

// When this process started.
std::chrono::system_clock::time_point processStartTime();

}  // namespace dorv::agent
