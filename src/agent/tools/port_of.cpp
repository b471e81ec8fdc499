/*
 * Finds a device in the device tree by its instance id and takes its first location path; an
 * unknown device, a failed read and an empty list all give the same empty text.
 */
#include "agent/tools/port_of.h"

#include "platform/host.h"

namespace dorv::agent::tools {

std::string portOf(std::string_view instanceId) {
  plat::DeviceTree& tree = *plat::host().deviceTree;
  auto node = tree.locate(instanceId);
  if (!node) return "";
  auto paths = tree.regStrings(*node, plat::DevRegProp::LocationPaths);
  if (!paths || !*paths || (*paths)->empty()) return "";
  return (*paths)->front();
}

}  // namespace dorv::agent::tools
