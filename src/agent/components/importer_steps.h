#pragma once

// The importer's (usbip-win2's) steps in its three variants: the stock installer, the ZIP
// package for Windows builds before 18362, and the ZIP package with the filter scoped to the
// emulated controller's root hub.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace dorv::agent {

Error importerCheck(const Context& ctx);
Error importer1809Check(const Context& ctx);
Error importerScopedCheck(const Context& ctx);

Error importerInstall(const Context& ctx, const std::string& package, bool force);
Error importer1809Install(const Context& ctx, const std::string& package, bool force);
Error importerScopedInstall(const Context& ctx, const std::string& package, bool force);

// Disable or enable the emulated USB controller.
Error importerStop(const Context& ctx);
Error importerStart(const Context& ctx);
Error importerScopedStart(const Context& ctx);

// Unpacks the package into the data folder's work folder and runs the install script in
// `mode` ("1809" or "scoped"). An unpack failure is PACKAGE_UNZIP.
Error installZip(const Context& ctx, const std::string& package, const std::string& mode);

// Installing the importer restarts USB hubs, which can leave Bluetooth adapters on them dead.
void restartBluetooth(const Context& ctx);

}  // namespace dorv::agent
