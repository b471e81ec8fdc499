/*
 * Matches volumes to devices by storage number: it gathers the numbers of the devices' disk and
 * CD-ROM interfaces, then keeps each listed volume whose own number is among them.
 */
#include "agent/volumes/volumes_on.h"

#include <algorithm>

namespace dorv::agent::volumes {

std::vector<std::string> ifaces(plat::DeviceTree& tree, std::string_view classGuid,
                                std::string_view instanceId) {
  auto paths = tree.interfaces(classGuid, instanceId);
  return paths ? std::move(*paths) : std::vector<std::string>{};
}

std::optional<plat::StorageNumber> storageNumber(plat::Volumes& volumes, std::string_view path) {
  auto number = volumes.storageNumber(path);
  // A failed call and a path without a number both come out as none.
  return number ? *number : std::nullopt;
}

std::vector<std::string> volumesOn(plat::DeviceTree& tree, plat::Volumes& volumes,
                                   const std::vector<std::string>& instanceIds) {
  std::vector<plat::StorageNumber> wanted;
  for (const auto& id : instanceIds) {
    for (std::string_view cls : {kDiskClass, kCdromClass}) {
      for (const auto& path : ifaces(tree, cls, id)) {
        auto number = storageNumber(volumes, path);
        if (number && std::find(wanted.begin(), wanted.end(), *number) == wanted.end()) {
          wanted.push_back(*number);
        }
      }
    }
  }
  std::vector<std::string> out;
  // With no numbers to match, listing the volumes and querying each one is spared.
  if (wanted.empty()) return out;
  auto all = volumes.list();
  if (!all) return out;
  for (auto name : *all) {
    // With its closing backslash the name means the volume's root directory; without it, the
    // volume itself. Callers get the shortened form, ready to open.
    if (name.ends_with('\\')) name.pop_back();
    auto number = storageNumber(volumes, name);
    if (number && std::find(wanted.begin(), wanted.end(), *number) != wanted.end()) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace dorv::agent::volumes
