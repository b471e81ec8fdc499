#pragma once

// Undoing this system's usbipd bindings when the computer is unlinked, also while the service
// is not running: only what the shares store counts as ours is unbound.

#include "agent/tools/host_volumes.h"
#include "base/async.h"
#include "base/context.h"
#include "base/error.h"

namespace dorv::agent {

// Unbinds each binding that the data folder's shares store counts as ours (a device that is not
// plugged in by its GUID); the failures joined one per line.
Task<Error> UnshareOurs(Context ctx, const tools::HostVolumes& volumes);

}  // namespace dorv::agent
