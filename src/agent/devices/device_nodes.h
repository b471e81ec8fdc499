#pragma once

// The device tree read the way the policy and the sessions need it: a node or property that is
// missing, or that Windows fails to give, reads as empty. Nothing here is an error: a device can
// vanish between any two calls, and its facts then simply shrink.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"

namespace dorv::agent::devices {

using plat::DeviceTree;
using plat::DevNode;

std::optional<DevNode> locate(DeviceTree& tree, std::string_view instanceId);
std::vector<DevNode> childrenOf(DeviceTree& tree, const DevNode& node);
std::string idOf(DeviceTree& tree, const DevNode& node);
// The setup class ("USB", "DiskDrive", ...).
std::string classOf(DeviceTree& tree, const DevNode& node);
// The non-empty texts of a multi-string property (hardware ids, compatible ids, location paths).
std::vector<std::string> textsOf(DeviceTree& tree, const DevNode& node, plat::DevRegProp prop);
uint32_t dwordOf(DeviceTree& tree, const DevNode& node, plat::DevRegProp prop);
std::string busDescOf(DeviceTree& tree, const DevNode& node);

// Every node below `node`, breadth first.
std::vector<DevNode> below(DeviceTree& tree, const DevNode& node);

// The device's first location path, or "".
std::string portOf(DeviceTree& tree, std::string_view instanceId);
// The container id in lower case with braces; "" when unreadable or one of the two ids Windows
// gives devices that belong to no container.
std::string containerOf(DeviceTree& tree, std::string_view instanceId);
// The instance ids of every node below the device, breadth first.
std::vector<std::string> descendants(DeviceTree& tree, std::string_view instanceId);
// The devices usbip-win2 shows at a virtual port: on a root hub of one of its virtual
// controllers, with that port as their address.
std::vector<std::string> importedAt(DeviceTree& tree, uint32_t virtualPort);

// The hardware id of usbip-win2's virtual USB controller.
inline constexpr std::string_view kUdeHardwareId = "ROOT\\USBIP_WIN2\\UDE";

}  // namespace dorv::agent::devices
