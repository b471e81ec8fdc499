#pragma once

// Devices plugged into a simulated computer by hand, node by node, for the policy's cases.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sim/world/device_fixtures.h"
#include "support/sim_world.h"

namespace dorv::testing {

inline const std::string kFlash = "USB\\VID_0781&PID_5567\\4C530001";
inline const std::string kFlashDisk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
inline const std::string kKeyboard = "USB\\VID_413C&PID_2113\\5&2a1b&0&4";

struct Node {
  std::string id;
  std::string cls;
  std::vector<std::string> compatible;
  std::vector<Node> children;
  int capabilities = 4;  // removable
  nlohmann::json extra = nlohmann::json::object();
};

inline void addNodes(nlohmann::json& nodes, const Node& n) {
  nlohmann::json node = n.extra;
  node["class"] = n.cls;
  node["compatible_ids"] = n.compatible;
  node["capabilities"] = n.capabilities;
  node["children"] = nlohmann::json::array();
  for (const auto& kid : n.children) {
    node["children"].push_back(kid.id);
    addNodes(nodes, kid);
  }
  nodes[n.id] = node;
}

// Plugs `device` (and everything below it) into the root hub.
inline void plug(SimWorld& pc, const Node& device) {
  pc.editState("devtree.json", [&](nlohmann::json& tree) {
    addNodes(tree["nodes"], device);
    tree["nodes"][simworld::kUsbRootHub]["children"].push_back(device.id);
  });
}

}  // namespace dorv::testing
