#pragma once

// The usbip-win2 commands the importing side runs, and the tools' versions.

#include <optional>
#include <string>
#include <vector>

#include "agent/tools/run.h"
#include "base/async.h"
#include "base/context.h"
#include "base/result.h"

namespace dorv::agent::tools {

// "--receive-mode" and the mode when DORV_USBIP_RECEIVE_MODE is exactly "zero-copy" or
// "low-latency", else nothing.
std::vector<std::string> receiveMode();

// Attaches the device that the agent's listener on 127.0.0.1:<tcpPort> serves; the virtual port.
Task<Result<int>> attach(Context ctx, int tcpPort, std::string busid);
// Stops a running attach of that listener and bus id; usbip's answer comes back either way.
Task<RunResult> stopAttach(Context ctx, int tcpPort, std::string busid);
Task<Error> detach(Context ctx, int port);
// Whether virtual port `port` holds the device imported from 127.0.0.1:<tcpPort>/<busid>.
Task<bool> importedHas(Context ctx, int port, int tcpPort, std::string busid);

// The tool's version, or empty when it is missing or will not tell.
Task<std::string> versionOf(std::string toolPath);
Task<std::string> importerVersion();

}  // namespace dorv::agent::tools
