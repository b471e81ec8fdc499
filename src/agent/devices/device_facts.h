#pragma once

// What the device tree says about one USB device, as the sharing policy weighs it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/device_tree.h"

namespace dorv::agent::devices {

struct DevFacts {
  // Its own setup class, its direct children's, then "Keyboard"/"Mouse" from its HID collections.
  std::vector<std::string> Classes;
  bool Removable = false;
  std::string Product;
  // The instance id of its first "DiskDrive" child.
  std::string Disk;
  // USB interface class codes of the device and its children ("08", "0e", ...).
  std::vector<std::string> USB;
  // Only for Bluetooth and network adapters: an input device hangs below them.
  bool InputBelow = false;
  bool InputDeep = false;
  // "keyboard", "mouse", "game" or "other", one per HID collection below the device.
  std::vector<std::string> HID;
  // A HID node below the device has no collections yet.
  bool HIDUnknown = false;

  bool hasClass(std::string_view cls) const;
};

// Absent when the device is not present.
std::optional<DevFacts> pnpFacts(plat::DeviceTree& tree, std::string_view instanceId);

struct HidCollections {
  std::vector<std::string> kinds;
  bool unknown = false;
};
HidCollections hidCollections(plat::DeviceTree& tree, const plat::DevNode& node);
std::string hidKindOf(const std::vector<std::string>& compatibleIds);

}  // namespace dorv::agent::devices
