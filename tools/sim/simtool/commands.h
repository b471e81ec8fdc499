#pragma once

#include <string>
#include <vector>

#include "platform/sim/world.h"

namespace dorv::simtool {

// `simtool world create DIR [options]` and `simtool world env DIR`.
int worldCommand(const std::vector<std::string>& args);
// `simtool usbipd-server --root DIR [--port N]`: the usbipd-win service of a world.
int usbipdServer(const std::vector<std::string>& args);
// `simtool usbip-worker --root DIR --vport N`: holds one imported device (started by attach).
int usbipWorker(const std::vector<std::string>& args);
// `simtool disk-read SOCKET FILE`: copies an imported disk through its block socket; prints
// the bytes and the milliseconds it took.
int diskRead(const std::vector<std::string>& args);
// `simtool disk-write SOCKET FIRST_LBA RECORDS ACKLOG`: writes numbered records to an imported
// disk until stopped, logging each acknowledged write.
int diskWrite(const std::vector<std::string>& args);
// `simtool disk-check IMAGE ACKLOG`: whether an image holds every acknowledged record, whole.
int diskCheck(const std::vector<std::string>& args);
// `sim-scm --root DIR [--service NAME] -- PROGRAM [ARGS...]`: the service manager.
int simScm(const std::vector<std::string>& args);

// Ends the tool with a Windows exit code. Codes above 255 (1618, 3010) do not fit a POSIX
// exit status, so the full code is left for the world's process runner to pick up.
int exitWith(const plat::sim::World& world, int code);

}  // namespace dorv::simtool
