#pragma once

// The volumes a shared storage device offers as files: each readable volume on the device or
// below it, named by its drive letter or by its position.

#include <string>
#include <string_view>
#include <vector>

#include "agent/files/file_server.h"
#include "platform/device_tree.h"
#include "platform/file_security.h"
#include "platform/volumes.h"

namespace dorv::agent::files {

// The upper-case letter of the volume's first "X:\" mount point, or "".
std::string volumeLetter(plat::Volumes& volumes, std::string_view volume);

// The volumes on the device (and its descendants) whose root a confined handle can open, in
// the order they were found. Blocking.
std::vector<FileRoot> deviceRoots(plat::DeviceTree& tree, plat::Volumes& volumes,
                                  plat::FileSecurity& files, const std::string& instanceId);

}  // namespace dorv::agent::files
