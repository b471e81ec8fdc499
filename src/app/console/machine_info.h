#pragma once

// What the public machine file tells a console user about this computer.

#include <string>

#include "proto/machine_file.h"

namespace dorv::app {

using MachineInfo = proto::MachineFile;

// The machine file, or the empty record when it cannot be read.
MachineInfo readMachine();

// "computer “NAME” in the account ACCOUNT", or without the account; the host name when the
// file has no name.
std::string who(const MachineInfo& info, bool russian);

}  // namespace dorv::app
