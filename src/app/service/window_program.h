#pragma once

// The window program dorv.exe, which the agent carries inside itself and keeps beside itself.

#include <string>
#include <string_view>

namespace dorv::app {

// The window program this agent carries; empty in a development build, which carries none.
std::string_view embeddedWindowProgram();

// Replaces dorv.exe in the folder of `agentPath` by `embedded` when it differs, and logs what
// it did. Nothing happens without embedded bytes or without the agent's own path, so a
// development build leaves any dorv.exe alone. Blocking.
void syncClient(std::string_view embedded, const std::string& agentPath);

}  // namespace dorv::app
