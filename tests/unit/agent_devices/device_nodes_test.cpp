/*
 * Checks the lookups that answer questions about one device in the Windows device tree: its port,
 * its container, its descendants, and which imported device sits at a virtual port. Each test
 * reads through the simulated computer's DeviceTree, and some first edit the stored tree so that
 * the next lookup sees the change.
 */
#include <gtest/gtest.h>

#include "agent/devices/device_nodes.h"
#include "support/device_tree_fixture.h"

namespace dorv::agent::devices {
namespace {

using testing::kFlash;
using testing::kFlashDisk;

class DeviceNodes : public ::testing::Test {
 protected:
  testing::SimWorld pc;
  // Refers into pc, so pc has to be declared first and live as long.
  DeviceTree& tree = *pc.host().deviceTree;
};

TEST_F(DeviceNodes, PortContainerAndDescendantsOfAPluggedDevice) {
  EXPECT_EQ(portOf(tree, kFlash), "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)");
  EXPECT_EQ(containerOf(tree, kFlash), "{5c1a0e2d-0000-1111-2222-333344445555}");
  EXPECT_EQ(descendants(tree, kFlash), std::vector<std::string>{kFlashDisk});
}

TEST_F(DeviceNodes, MissingDevicesAndPropertiesReadAsEmpty) {
  EXPECT_EQ(portOf(tree, "USB\\VID_FFFF&PID_FFFF\\GONE"), "");
  EXPECT_EQ(containerOf(tree, "USB\\VID_FFFF&PID_FFFF\\GONE"), "");
  EXPECT_TRUE(descendants(tree, "USB\\VID_FFFF&PID_FFFF\\GONE").empty());
  // The disk node exists but has no port of its own, and the port of the USB device above it is
  // not handed down.
  EXPECT_EQ(portOf(tree, kFlashDisk), "");
}

TEST_F(DeviceNodes, ContainerIdsOfNoContainerReadAsEmpty) {
  for (const char* none : {"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}", "{00000000-0000-0000-0000-000000000000}"}) {
    pc.editState("devtree.json", [&](nlohmann::json& t) { t["nodes"][kFlash]["container"] = none; });
    EXPECT_EQ(containerOf(tree, kFlash), "") << none;
  }
}

TEST_F(DeviceNodes, ImportedDevicesAreFoundByTheirVirtualPort) {
  pc.editState("devtree.json", [](nlohmann::json& t) {
    for (auto [id, port] : {std::pair{"USB\\VID_1209&PID_0001\\IMPORTED2", 2}, {"USB\\VID_0781&PID_5567\\IMPORTED3", 3}}) {
      // A node needs both its own entry and a place in the root hub's children. The two devices
      // get addresses 2 and 3, so port 4 stays empty.
      t["nodes"][id] = {{"class", "USB"}, {"address", port}, {"children", nlohmann::json::array()}};
      t["nodes"][simworld::kUdeRootHub]["children"].push_back(id);
    }
  });
  // The flash drive sits at address 3 of the computer's own hub: it is not an imported device.
  EXPECT_EQ(importedAt(tree, 3), std::vector<std::string>{"USB\\VID_0781&PID_5567\\IMPORTED3"});
  EXPECT_TRUE(importedAt(tree, 4).empty());
}

}  // namespace
}  // namespace dorv::agent::devices
