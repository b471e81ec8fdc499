#pragma once

// The devices of a machine as its last "inventory" told them, kept in the store as JSON.

#include <string>
#include <vector>

#include "proto/records.h"
#include "server/core/store.h"

namespace dorv::server {

std::string inventoryJson(std::vector<proto::Device> devices);
// Nothing when the machine never sent an inventory or it does not decode.
std::vector<proto::Device> devicesOf(const Machine& machine);

// Whether a device is shared, and if not, why: "shared", "shared by port", "refused
// (DENY_CLASS_KEYBOARD)", "unsharing (HOST_VOLUME_BUSY: WINWORD.EXE)", ...
std::string sharingState(const proto::Device& device);

}  // namespace dorv::server
