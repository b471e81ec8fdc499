#include "agent/files/device_roots.h"

#include <algorithm>
#include <cctype>

#include "agent/devices/device_nodes.h"

namespace dorv::agent::files {

namespace {
constexpr std::string_view kDiskInterface = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}  // namespace

std::string volumeLetter(plat::Volumes& volumes, std::string_view volume) {
  auto paths = volumes.mountPaths(volume);
  if (!paths) return "";
  for (const auto& p : *paths) {
    if (p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\') {
      return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    }
  }
  return "";
}

std::vector<std::string> volumesOn(plat::DeviceTree& tree, plat::Volumes& volumes,
                                   const std::vector<std::string>& instanceIds) {
  std::vector<plat::StorageNumber> disks;
  for (const auto& id : instanceIds) {
    auto ifaces = tree.interfaces(kDiskInterface, id);
    if (!ifaces) continue;
    for (const auto& path : *ifaces) {
      auto number = volumes.storageNumber(path);
      if (number && *number) disks.push_back(**number);
    }
  }
  std::vector<std::string> out;
  auto names = volumes.list();
  if (disks.empty() || !names) return out;
  for (const auto& name : *names) {
    auto number = volumes.storageNumber(name);
    if (number && *number && std::find(disks.begin(), disks.end(), **number) != disks.end()) {
      out.push_back(name);
    }
  }
  return out;
}

std::vector<FileRoot> deviceRoots(plat::DeviceTree& tree, plat::Volumes& volumes,
                                  plat::FileSecurity& files, const std::string& instanceId) {
  std::vector<std::string> ids{instanceId};
  for (auto& id : devices::descendants(tree, instanceId)) ids.push_back(std::move(id));
  std::vector<FileRoot> roots;
  const auto names = volumesOn(tree, volumes, ids);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string dir = volumes.rootDir(names[i]);
    if (!files.openRoot(dir)) continue;  // no readable file system
    std::string letter = volumeLetter(volumes, names[i]);
    roots.push_back(FileRoot{letter.empty() ? "vol" + std::to_string(i + 1) : letter, std::move(dir)});
  }
  return roots;
}

}  // namespace dorv::agent::files
