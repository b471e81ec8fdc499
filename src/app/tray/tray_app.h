#pragma once

// The window program from start to end: one instance per user, the tray with its menu and
// status, the client window on request, and a restart of itself when its file was replaced.

#include <string>
#include <vector>

namespace dorv::tray {

// Runs the program with its arguments (without the program name); the exit status.
int runTrayProgram(const std::vector<std::string>& args);

}  // namespace dorv::tray
