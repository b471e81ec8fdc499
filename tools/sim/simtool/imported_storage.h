#pragma once

// What Windows makes of an imported USB disk: a disk drive below the device and a volume on it
// that gets a drive letter, so the importer's readiness wait and safe eject have something real
// to look at. An import template can delay the mount (`mount_after_ms`) or leave the disk
// without a volume (`"volume": false`).

#include <nlohmann/json.hpp>

#include <string>

#include "platform/sim/world.h"

namespace dorv::simtool {

// Adds the disk node below `deviceId` in the device tree document; the disk's id.
std::string addImportedDisk(nlohmann::json& devtree, const std::string& deviceId, int vport, int tcp);
// Adds the disk's volume to volumes.json unless the template says otherwise; its name or "".
// The volume names the disk's block socket, through which its flush reaches the worker's cache.
Result<std::string> addImportedVolume(const plat::sim::World& w, const nlohmann::json& tmpl, int vport,
                                      const std::string& blockSocket);
Error removeVolume(const plat::sim::World& w, const std::string& name);

}  // namespace dorv::simtool
