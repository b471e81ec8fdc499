#pragma once

// What the tool commands need of the volume layer: freeing the computer's own volumes on a
// device before it is unbound, and naming the programs that stopped a removal. The volume
// layer (agent/volumes) gives the real forms; the simple ones free nothing.

#include <functional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"

namespace dorv::agent::tools {

// A program on this computer has files open on the device.
extern const Error kHostVolumeBusy;  // "HOST_VOLUME_BUSY: ..."
// Freeing the volumes took over 120 s, or is already running for the device.
extern const Error kHostVolumeTimeout;  // "HOST_VOLUME_TIMEOUT: ..."
// The inventory could not be read, so the device's volumes were not checked.
extern const Error kHostVolumeUnknown;  // "HOST_VOLUME_UNKNOWN: ..."

struct HostVolumes {
  // Locks and dismounts the device's volumes; an error stops the unbind.
  std::function<Task<Error>(Context ctx, std::string instanceId)> freeHostVolumes;
  // The messages of the last minute's removal vetoes, white space collapsed.
  std::function<Task<std::string>(Context ctx)> vetoHolders;

  // Frees nothing yet; asks Windows' event log for the vetoes.
  static HostVolumes simple();
};

// The messages of the last minute's removal vetoes from Windows' event log, white space
// collapsed.
Task<std::string> vetoHolders(Context ctx);

// The programs that stopped the last removal of a device, logged and returned.
Task<std::string> vetoHoldersHost(Context ctx, const HostVolumes& volumes);

}  // namespace dorv::agent::tools
