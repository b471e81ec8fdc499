#pragma once

// What the window program knows of the agent: the data folder's public files and the state of
// the agent service. Unreadable files read as empty. Each call may block briefly.

#include <string>

#include "compstate/components_file.h"
#include "proto/machine_file.h"

namespace dorv::tray {

// %ProgramData%\DORV: the window program does not follow the agent's DORV_DIR.
std::string dataDir();
std::string dataFile(const std::string& name);

// "running", "stopped", "missing" (no such service) or "unknown" (no service manager).
std::string agentState();

// Whether the setup screens speak Russian: the user's first UI language is ru or be.
bool uiRussian();

std::string readComponentsText();
compstate::Components readComponents();
proto::MachineFile readMachineFile();
std::string readRequestText();

// %LOCALAPPDATA%\DORV, the user's own folder of the window program.
std::string userDir();

}  // namespace dorv::tray
