#pragma once

// The window program dorv.exe, which the agent carries inside itself and keeps beside itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"

namespace dorv::app {

// The window program this agent carries; empty in a build that carries none (development).
std::string_view embeddedWindowProgram();

// What the window program's instances need after syncClient: a restart of those older than
// `since` (any age when it is zero), after `after`.
struct StaleWindowRestart {
  std::string program;
  std::chrono::system_clock::time_point since;
  std::chrono::seconds after;
};

// Replaces dorv.exe in the folder of `agentPath` by `embedded` when it differs, logs what it
// did and remembers the pair for the hello. Nothing happens without embedded bytes or without
// the agent's own path, so a development build leaves any dorv.exe alone. When the installed
// program is then the agent's own, its stale instances are due for a restart. Blocking.
std::optional<StaleWindowRestart> syncClient(std::string_view embedded, const std::string& agentPath);

// After the restart's wait, restarts the window programs that still run an older build, giving
// old instances `endWait` to go before they are ended.
Task<void> restartStaleWindows(Context ctx, StaleWindowRestart restart,
                               std::chrono::milliseconds endWait = std::chrono::seconds(30));

}  // namespace dorv::app
