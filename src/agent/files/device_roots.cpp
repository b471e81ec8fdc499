/*
 * Lists the volumes on a device and its descendants as file roots, keeping those whose root
 * directory opens.
 */
#include "agent/files/device_roots.h"

#include <cctype>

#include "agent/devices/device_nodes.h"
#include "agent/volumes/volumes_on.h"

namespace dorv::agent::files {

std::string volumeLetter(plat::Volumes& volumes, std::string_view volume) {
  auto paths = volumes.mountPaths(volume);
  if (!paths) return "";
  for (const auto& p : *paths) {
    // Exactly three characters, so a folder mount such as "C:\data\" is passed over, while "e:\"
    // gives "E".
    if (p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\') {
      return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    }
  }
  return "";
}

std::vector<FileRoot> deviceRoots(plat::DeviceTree& tree, plat::Volumes& volumes,
                                  plat::FileSecurity& files, const std::string& instanceId) {
  std::vector<std::string> ids{instanceId};
  for (auto& id : devices::descendants(tree, instanceId)) ids.push_back(std::move(id));
  std::vector<FileRoot> roots;
  const auto names = agent::volumes::volumesOn(tree, volumes, ids);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string dir = volumes.rootDir(names[i]);
    // Opened only as a test; the handle is not kept.
    if (!files.openRoot(dir)) continue;  // no readable file system
    std::string letter = volumeLetter(volumes, names[i]);
    // The number counts skipped volumes too: if the first can't be opened, a second without a
    // letter is "vol2".
    roots.push_back(FileRoot{letter.empty() ? "vol" + std::to_string(i + 1) : letter, std::move(dir)});
  }
  return roots;
}

}  // namespace dorv::agent::files
