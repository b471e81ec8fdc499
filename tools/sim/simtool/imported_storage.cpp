/*
 * Adds the disk and the volume of an imported device to two separate documents, and removes the
 * volume again. The disk node goes into a device tree the caller already holds, while volumes are
 * changed through World::update on volumes.json. Both records carry the same storage pair, derived
 * from the virtual port, which ties the volume to its disk.
 */
#include "sim/simtool/imported_storage.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/world/device_fixtures.h"

namespace dorv::simtool {

namespace {

using plat::sim::json;
using plat::sim::valueOr;

constexpr int kDiskDeviceType = 7;  // FILE_DEVICE_DISK

// Port 3 gives {7, 103} for disk and volume alike.
json storageOf(int vport) { return {kDiskDeviceType, 100 + vport}; }

}  // namespace

std::string addImportedDisk(json& devtree, const std::string& deviceId, int vport, int tcp) {
  // The TCP port is padded to four digits, so 80 gives SIM0080, and it keeps disks on different
  // ports apart.
  const std::string disk = fmt::format("USBSTOR\\DISK&VEN_SIM&PROD_IMPORTED&REV_1.00\\SIM{:04d}&0", tcp);
  json& device = devtree["nodes"][deviceId];
  // Ids the device already brings are kept; the mass storage ones are only a fallback.
  if (!device.contains("compatible_ids")) {
    device["compatible_ids"] = {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"};
  }
  device["children"].push_back(disk);
  devtree["nodes"][disk] = {
      {"class", "DiskDrive"},
      {"compatible_ids", {"USBSTOR\\Disk", "GenDisk"}},
      {"interfaces",
       {{simworld::kDiskInterfaceGuid,
         {fmt::format("\\\\?\\usbstor#disk&ven_sim&prod_imported&rev_1.00#sim{:04d}&0#{}", tcp,
                      simworld::kDiskInterfaceGuid)}}}},
      {"storage", storageOf(vport)},
      {"status", {{"started", true}, {"problem", 0}}},
      {"children", json::array()}};
  return disk;
}

Result<std::string> addImportedVolume(const plat::sim::World& w, const json& tmpl, int vport,
                                      const std::string& blockSocket) {
  // The empty name is a valid result, which removeVolume accepts as nothing to remove.
  if (!valueOr(tmpl, "volume", true)) return std::string();
  const std::string name = fmt::format("\\\\?\\Volume{{5d0e1a70-0000-4000-8000-{:012d}}}", vport);
  // Letters run from H to Y: port 17 gives Y and port 18 starts again at H.
  const std::string letter = fmt::format("{}:\\", static_cast<char>('H' + vport % 18));
  json volume = {{"name", name},
                 {"storage", storageOf(vport)},
                 {"mount_paths", {letter}},
                 {"mount_at_unix_ms", plat::sim::nowUnixMs() + valueOr<int64_t>(tmpl, "mount_after_ms", 0)},
                 {"busy_by", json::array()},
                 {"flush_ms", 0},
                 {"lock_fails", false},
                 {"block", blockSocket}};
  Error e = w.update("volumes.json", json::array(), [&](json& doc) -> Error {
    // A document that is not an array is replaced by an empty one before the volume is added.
    if (!doc.is_array()) doc = json::array();
    doc.push_back(volume);
    return {};
  });
  if (e) return e;
  return name;
}

Error removeVolume(const plat::sim::World& w, const std::string& name) {
  if (name.empty()) return {};
  return w.update("volumes.json", json::array(), [&](json& doc) -> Error {
    json kept = json::array();
    for (const auto& v : doc) {
      // Compares without regard to case and drops every entry with this name, so removing an
      // unknown name changes nothing.
      if (!equalFold(valueOr<std::string>(v, "name", ""), name)) kept.push_back(v);
    }
    doc = kept;
    return {};
  });
}

}  // namespace dorv::simtool
