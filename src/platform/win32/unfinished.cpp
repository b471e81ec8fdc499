/*
 * Answers device tree, volume and network calls with an error built by notImplemented from the
 * name of the area concerned. The arguments are ignored and no system call is made, so the result
 * is the same for any input. The one method that does real work is rootDir, which only joins
 * strings.
 */
#include "platform/win32/unfinished.h"

#include "platform/win32/not_implemented.h"

namespace dorv::plat::win32 {

namespace {
// These names tell the reader of an error which area was asked for; every method of one class
// shares the same one.
const char* const kDeviceTree = "the device tree";
const char* const kVolumes = "volume access";
const char* const kNetInfo = "network interface listing";
}  // namespace

Result<DevNode> UnfinishedDeviceTree::locate(std::string_view) { return notImplemented(kDeviceTree); }
Result<std::vector<DevNode>> UnfinishedDeviceTree::children(const DevNode&) { return notImplemented(kDeviceTree); }
// The failure is an error rather than an empty optional, so it cannot be mistaken for a node
// without a parent. The other optional results here follow the same rule.
Result<std::optional<DevNode>> UnfinishedDeviceTree::parent(const DevNode&) { return notImplemented(kDeviceTree); }
Result<std::string> UnfinishedDeviceTree::id(const DevNode&) { return notImplemented(kDeviceTree); }
Result<std::optional<std::string>> UnfinishedDeviceTree::regString(const DevNode&, DevRegProp) {
  return notImplemented(kDeviceTree);
}
Result<std::optional<std::vector<std::string>>> UnfinishedDeviceTree::regStrings(const DevNode&, DevRegProp) {
  return notImplemented(kDeviceTree);
}
Result<std::optional<uint32_t>> UnfinishedDeviceTree::regDword(const DevNode&, DevRegProp) {
  return notImplemented(kDeviceTree);
}
Result<std::optional<std::vector<std::string>>> UnfinishedDeviceTree::devPropStrings(const DevNode&, DevProp) {
  return notImplemented(kDeviceTree);
}
Result<std::optional<DevStatus>> UnfinishedDeviceTree::status(const DevNode&) { return notImplemented(kDeviceTree); }
Result<std::vector<std::string>> UnfinishedDeviceTree::interfaces(std::string_view, std::string_view) {
  return notImplemented(kDeviceTree);
}
Result<EjectResult> UnfinishedDeviceTree::requestEject(const DevNode&) { return notImplemented(kDeviceTree); }

Result<std::optional<StorageNumber>> UnfinishedVolumes::storageNumber(std::string_view) {
  return notImplemented(kVolumes);
}
// An error, not an empty list, which would read as a computer without volumes.
Result<std::vector<std::string>> UnfinishedVolumes::list() { return notImplemented(kVolumes); }
Result<std::vector<std::string>> UnfinishedVolumes::mountPaths(std::string_view) { return notImplemented(kVolumes); }
// Plain string work that cannot report failure: "C:" becomes "C:\". A name that already ends in a
// backslash gets a second one.
std::string UnfinishedVolumes::rootDir(std::string_view name) { return std::string(name) + "\\"; }
Result<std::unique_ptr<VolumeHandle>> UnfinishedVolumes::open(std::string_view) { return notImplemented(kVolumes); }

Result<std::vector<NetInterface>> UnfinishedNetInfo::interfaces() { return notImplemented(kNetInfo); }
Result<std::optional<std::vector<Adapter>>> UnfinishedNetInfo::adapters() { return notImplemented(kNetInfo); }

}  // namespace dorv::plat::win32
