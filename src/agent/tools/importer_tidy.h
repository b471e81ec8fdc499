#pragma once

// usbip-win2 sometimes leaves more than one virtual USB controller (UDE) behind; the extra ones
// confuse which controller a new import lands on. The importer's tidy step removes them.

#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "platform/device_tree.h"

namespace dorv::agent::tools {

struct UdeNode {
  std::string ID;
  bool Started = false;
  int Devices = 0;  // USB devices on its root hubs
};

// The virtual controllers in the device tree, depth first.
std::vector<UdeNode> udeNodes(plat::DeviceTree& tree);
// Whether `a` is a better controller to keep than `b`.
bool udeBetter(const UdeNode& a, const UdeNode& b);
// The ids of the controllers to remove: all root-enumerated ones but the best, when there are
// two or more and at most one of them carries devices.
std::vector<std::string> extraUDEs(const std::vector<UdeNode>& nodes);

// Removes each extra controller once per process run (Windows 10 2004 and later only).
Task<void> importerTidy(Context ctx);

}  // namespace dorv::agent::tools
