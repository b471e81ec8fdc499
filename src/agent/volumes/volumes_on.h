#pragma once

// Which volumes sit on a set of devices: a volume belongs to a device when its storage number
// is the one of a disk or CD-ROM drive interface of that device. Blocking: callers on an I/O
// thread go through `offload`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"
#include "platform/volumes.h"

namespace dorv::agent::volumes {

// Device interface classes of disks and of CD-ROM drives.
inline constexpr std::string_view kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view kCdromClass = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";

// The interface paths of a class under an instance; none when Windows fails to give them.
std::vector<std::string> ifaces(plat::DeviceTree& tree, std::string_view classGuid,
                                std::string_view instanceId);

// Absent when the path cannot be opened or has no storage number.
std::optional<plat::StorageNumber> storageNumber(plat::Volumes& volumes, std::string_view path);

// Volume names in the system's order. A failing step only makes the list shorter: a device can
// vanish between any two calls.
std::vector<std::string> volumesOn(plat::DeviceTree& tree, plat::Volumes& volumes,
                                   const std::vector<std::string>& instanceIds);

}  // namespace dorv::agent::volumes
