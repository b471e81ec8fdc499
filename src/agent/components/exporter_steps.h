#pragma once

// The exporter's (usbipd-win's) steps, and the Windows installer run they share.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dorv::agent {

// msiexec.exe: 1618 is INSTALLER_BUSY, 3010 REBOOT_REQUIRED.
Error msiexec(const Context& ctx, std::vector<std::string> args);

Error exporterCheck(const Context& ctx);
// Without force, a usbipd that starts and answers is kept; an install that leaves it not
// answering is followed by a repair of all files in the same try.
Error exporterInstall(const Context& ctx, const std::string& package, bool force);
Error exporterStop(const Context& ctx);
Error exporterStart(const Context& ctx);

}  // namespace dorv::agent
