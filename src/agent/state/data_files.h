#pragma once

// Where the agent's shared files live: beside the machine file, whose path is set once at start.

#include <string>
#include <string_view>

namespace dorv::agent {

// Set before any command runs (data folder + "machine.json"); empty switches the files off.
void setMachineFilePath(std::string path);
std::string machineFilePath();

// `name` in the folder of the machine file, or empty when no machine-file path is set.
std::string dataFile(std::string_view name);

}  // namespace dorv::agent
