#pragma once

#include "base/error.h"

namespace dorv::agent::volumes {

// Flushing the volumes did not finish within 120 s.
extern const Error kVolumeTimeout;  // "SAFE_EJECT_TIMEOUT: the volume does not answer Windows"
// An eject request did not answer within 15 s.
extern const Error kDeviceTimeout;  // "SAFE_EJECT_TIMEOUT: the device does not answer Windows"
// Windows kept refusing; the text given is filled with the veto ("... (veto 6 \\?\Volume{...})").
extern const Error kEjectVetoed;  // "SAFE_EJECT_VETOED: Windows refused to release the device"

}  // namespace dorv::agent::volumes
