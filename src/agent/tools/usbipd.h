#pragma once

// The usbipd-win commands the exporting side runs.

#include <string>
#include <vector>

#include "agent/tools/host_volumes.h"
#include "agent/tools/usbipd_state.h"
#include "base/async.h"
#include "base/context.h"
#include "base/result.h"
#include "proto/records.h"

namespace dorv::agent::tools {

struct UsbipdClient {
  bool attached = false;
  bool loopback = false;  // the client address is in 127.0.0.0/8 or ::1
};

// The decoded `usbipd state`; a document that does not decode reads "usbipd state: <why>".
Task<Result<std::vector<StateEntry>>> usbipdState(Context ctx);

// The plugged-in devices.
Task<Result<std::vector<proto::Device>>> inventory(Context ctx);
// Instance ids of every bound device, plugged in or not.
Task<Result<std::vector<std::string>>> persistedIDs(Context ctx);
// Whether an importer is attached to `busid`, and whether it came from this computer.
Task<Result<UsbipdClient>> usbipdClient(Context ctx, std::string busid);

// Binds, or frees the host's volumes on the device and unbinds it.
Task<Error> bind(Context ctx, std::string busid, bool on, const HostVolumes& volumes);
// Ends the attached importer's connection.
Task<Error> usbipdCut(Context ctx, std::string busid);
// Unbinds a device that is not plugged in.
Task<Error> unbindGuid(Context ctx, std::string guid);

// The code a failed unshare is recorded with: HOST_VOLUME_BUSY, HOST_VOLUME_TIMEOUT or
// UNBIND_FAILED.
std::string unshareCode(const Error& err);

}  // namespace dorv::agent::tools
