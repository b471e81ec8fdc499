/*
 * Lets the Windows backend supply complete objects for the device tree, volume and network
 * interfaces, so that callers can link and run against them and meet an ordinary error at the
 * point of use. The classes hold no state and can be used in any order. The exception to the
 * failing calls is UnfinishedVolumes::rootDir, which returns a usable string.
 */
#pragma once

// Interfaces the Windows backend has no implementation of yet: every operation fails with
// "not implemented on this platform".

#include "platform/device_tree.h"
#include "platform/net_info.h"
#include "platform/volumes.h"

namespace dorv::plat::win32 {

// No DevNode can be obtained here, since locate, children and parent all return errors.
class UnfinishedDeviceTree : public DeviceTree {
 public:
  Result<DevNode> locate(std::string_view instanceId) override;
  Result<std::vector<DevNode>> children(const DevNode& node) override;
  Result<std::optional<DevNode>> parent(const DevNode& node) override;
  Result<std::string> id(const DevNode& node) override;
  Result<std::optional<std::string>> regString(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<std::vector<std::string>>> regStrings(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<uint32_t>> regDword(const DevNode& node, DevRegProp prop) override;
  Result<std::optional<std::vector<std::string>>> devPropStrings(const DevNode& node, DevProp prop) override;
  Result<std::optional<DevStatus>> status(const DevNode& node) override;
  Result<std::vector<std::string>> interfaces(std::string_view classGuid, std::string_view instanceId) override;
  Result<EjectResult> requestEject(const DevNode& node) override;
};

// Because open fails too, callers get no VolumeHandle from this class and have to handle the error
// before any volume work.
class UnfinishedVolumes : public Volumes {
 public:
  Result<std::optional<StorageNumber>> storageNumber(std::string_view path) override;
  Result<std::vector<std::string>> list() override;
  Result<std::vector<std::string>> mountPaths(std::string_view name) override;
  // As Windows spells it: the volume name and a backslash.
  std::string rootDir(std::string_view name) override;
  Result<std::unique_ptr<VolumeHandle>> open(std::string_view name) override;
};

// Both listings return an error, which callers must keep apart from a computer without interfaces.
class UnfinishedNetInfo : public NetInfo {
 public:
  Result<std::vector<NetInterface>> interfaces() override;
  Result<std::optional<std::vector<Adapter>>> adapters() override;
};

}  // namespace dorv::plat::win32
