#pragma once

#include <string_view>

#include "platform/device_tree.h"

namespace dorv::plat::win32 {

// What CM_Request_Device_EjectW said. A veto can come with CR_SUCCESS (a program holding a
// file open), so the veto is kept whatever the return code.
EjectResult ejectAnswer(long cr, int vetoType, std::wstring_view vetoName);

// The Configuration Manager (cfgmgr32). Nodes are addressed by their DEVINST handle.
class WinDeviceTree : public DeviceTree {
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

}  // namespace dorv::plat::win32
