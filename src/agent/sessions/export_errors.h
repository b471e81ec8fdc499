#pragma once

// The refusals of an export, as the server and the window client show them.

#include "base/error.h"

namespace dorv::agent {

extern const Error kBadBusId;            // "BAD_BUSID"
extern const Error kShareOff;            // "SHARE_OFF"
extern const Error kUpdating;            // "UPDATING: ..."
extern const Error kDeviceNotShared;     // "DEVICE_NOT_SHARED"
extern const Error kE2ERequired;         // "E2E_REQUIRED: ..."
extern const Error kDeviceBusy;          // "DEVICE_BUSY"
extern const Error kSourceStillExported; // "SOURCE_STILL_EXPORTED"
extern const Error kSourceDeviceRemoved; // "SOURCE_DEVICE_REMOVED"

}  // namespace dorv::agent
