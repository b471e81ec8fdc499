#pragma once

// Edits of the device tree shared by pnputil and the PowerShell templates.

#include <string>
#include <vector>

#include "platform/sim/world.h"

namespace dorv::simtool {

// Problem 22 (disabled) and not started; false when there is no such node.
Result<bool> disableDevice(const plat::sim::World& w, const std::string& id);
Result<bool> enableDevice(const plat::sim::World& w, const std::string& id);
// Removes the node with its subtree; false when there is no such node.
Result<bool> removeDevice(const plat::sim::World& w, const std::string& id);
// Disables and enables a hub: its driver stack reloads and takes in each filter its registry
// value UpperFilters names whose service exists (that service then runs). False when there is
// no such node.
Result<bool> restartHubStack(const plat::sim::World& w, const std::string& hub);
// Ids of present nodes for which `pick(id, node)` holds, in tree order from the root.
Result<std::vector<std::string>> findDevices(
    const plat::sim::World& w, const std::function<bool(const std::string&, const nlohmann::json&)>& pick);

}  // namespace dorv::simtool
