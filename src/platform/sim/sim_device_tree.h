#pragma once

#include "platform/device_tree.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// The device tree in state/devtree.json: {"root": id, "nodes": {id: {...}}}, read fresh on each
// call. Node fields map to properties: class (8), hardware_ids (2), compatible_ids (3),
// capabilities (16), address (29), location_paths (36), bus_desc, container, stack,
// driver_version, inf; "status": {"started", "problem", "start_at_unix_ms"};
// "interfaces": {classGuid: [paths]}; "eject": {"veto_type", "veto_name", "delay_ms",
// "veto_while_busy", "hang" (no answer while it holds; "hung" counts the requests held)};
// "children": ids in sibling order. A successful eject removes the node
// with its subtree and records it under "ejected".
class SimDeviceTree : public DeviceTree {
 public:
  explicit SimDeviceTree(World world) : world_(std::move(world)) {}

  Result<DevNode> locate(std::string_view instanceId) override;
  Result<std::vector<DevNode>> children(const DevNode& node) override;
  Result<std::optional<DevNode>> parent(const DevNode& node) override;
  Result<std::string> id(const DevNode& node) override;
  Result<std::optional<std::string>> regString(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<std::vector<std::string>>> regStrings(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<uint32_t>> regDword(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<std::vector<std::string>>> devPropStrings(const DevNode& node, DevProp prop) override;
  Result<std::optional<DevStatus>> status(const DevNode& node) override;
  Result<std::vector<std::string>> interfaces(std::string_view classGuid, std::string_view instanceId) override;
  Result<EjectResult> requestEject(const DevNode& node) override;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
