/*
 * Wraps the device tree's fallible reads in helpers that return plain values, and builds the
 * subtree and port lookups on top of them. The helpers taking an instance id locate the node first
 * and return an empty result when that fails. Walks hold no state between calls, so each one reads
 * the tree afresh.
 */
#include "agent/devices/device_nodes.h"

#include <algorithm>
#include <deque>

#include "base/strings.h"

namespace dorv::agent::devices {

std::optional<DevNode> locate(DeviceTree& tree, std::string_view instanceId) {
  auto node = tree.locate(instanceId);
  if (!node) return std::nullopt;
  return *node;
}

// A failed read looks the same as a node without children, so a walk just ends there.
std::vector<DevNode> childrenOf(DeviceTree& tree, const DevNode& node) {
  auto kids = tree.children(node);
  return kids ? std::move(*kids) : std::vector<DevNode>{};
}

std::string idOf(DeviceTree& tree, const DevNode& node) {
  auto id = tree.id(node);
  return id ? std::move(*id) : std::string{};
}

std::string classOf(DeviceTree& tree, const DevNode& node) {
  auto value = tree.regString(node, plat::DevRegProp::Class);
  // Two checks are needed: the outer one for a failed read, the inner one for a property the node
  // does not have.
  return value && *value ? std::move(**value) : std::string{};
}

std::vector<std::string> textsOf(DeviceTree& tree, const DevNode& node, plat::DevRegProp prop) {
  auto value = tree.regStrings(node, prop);
  std::vector<std::string> out;
  if (!value || !*value) return out;
  for (auto& text : **value) {
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// A missing value and a stored 0 look alike to the caller.
uint32_t dwordOf(DeviceTree& tree, const DevNode& node, plat::DevRegProp prop) {
  auto value = tree.regDword(node, prop);
  return value && *value ? **value : 0;
}

std::string busDescOf(DeviceTree& tree, const DevNode& node) {
  auto value = tree.devPropStrings(node, plat::DevProp::BusReportedDeviceDesc);
  if (!value || !*value || (*value)->empty()) return "";
  return (*value)->front();
}

// The starting node is left out. With children B and C, and D under B, the result is B, C, D.
std::vector<DevNode> below(DeviceTree& tree, const DevNode& node) {
  std::vector<DevNode> out;
  std::deque<DevNode> queue{node};
  while (!queue.empty()) {
    DevNode current = std::move(queue.front());
    queue.pop_front();
    for (auto& kid : childrenOf(tree, current)) {
      // Copied here first, since the next line moves the node into the queue.
      out.push_back(kid);
      queue.push_back(std::move(kid));
    }
  }
  return out;
}

std::string portOf(DeviceTree& tree, std::string_view instanceId) {
  auto node = locate(tree, instanceId);
  if (!node) return "";
  auto paths = textsOf(tree, *node, plat::DevRegProp::LocationPaths);
  return paths.empty() ? "" : paths.front();
}

std::string containerOf(DeviceTree& tree, std::string_view instanceId) {
  auto node = locate(tree, instanceId);
  if (!node) return "";
  auto value = tree.devPropStrings(*node, plat::DevProp::ContainerId);
  if (!value || !*value || (*value)->empty()) return "";
  std::string id = toLower((*value)->front());
  // Both ids are written in lower case, so this test relies on the conversion above.
  if (id == "{00000000-0000-0000-ffff-ffffffffffff}" || id == "{00000000-0000-0000-0000-000000000000}") return "";
  return id;
}

std::vector<std::string> descendants(DeviceTree& tree, std::string_view instanceId) {
  std::vector<std::string> out;
  auto node = locate(tree, instanceId);
  if (!node) return out;
  // A node whose id cannot be read still adds an entry, an empty string.
  for (const auto& n : below(tree, *node)) out.push_back(idOf(tree, n));
  return out;
}

// Looks exactly two levels below each matching controller: its hubs, then their devices. A device
// behind a further hub is not compared, as its address counts ports of that hub and not virtual
// ports. Several controllers can each have a device at the same port, hence the list.
std::vector<std::string> importedAt(DeviceTree& tree, uint32_t virtualPort) {
  std::vector<std::string> out;
  auto root = locate(tree, "");
  if (!root) return out;
  for (const auto& node : below(tree, *root)) {
    auto hardwareIds = textsOf(tree, node, plat::DevRegProp::HardwareIds);
    // One matching hardware id is enough, compared without regard to case.
    bool isUde = std::any_of(hardwareIds.begin(), hardwareIds.end(),
                             [](const std::string& id) { return equalFold(id, kUdeHardwareId); });
    if (!isUde) continue;
    for (const auto& hub : childrenOf(tree, node)) {
      for (const auto& device : childrenOf(tree, hub)) {
        if (dwordOf(tree, device, plat::DevRegProp::Address) == virtualPort) out.push_back(idOf(tree, device));
      }
    }
  }
  return out;
}

}  // namespace dorv::agent::devices
