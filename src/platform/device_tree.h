#pragma once

// F. The Configuration Manager device tree. Errors keep the CR_* code (0x0D: no such device
// node). Properties that a node does not have are `std::nullopt`, not errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

// A node of the tree. `devinst` is the Windows handle; `instanceId` is filled by backends that
// address nodes by id. Callers treat it as opaque and ask `DeviceTree::id` for the id.
struct DevNode {
  uint32_t devinst = 0;
  std::string instanceId;
};

// Registry properties of a node, numbered as CM_DRP_*.
enum class DevRegProp : uint32_t {
  HardwareIds = 2,
  CompatibleIds = 3,
  Class = 8,
  Capabilities = 16,
  Address = 29,
  LocationPaths = 36,
};

// Unified device properties (DEVPKEY_*).
enum class DevProp {
  BusReportedDeviceDesc,
  ContainerId,
  Stack,          // DEVPKEY_Device_Stack: driver objects, upper first
  DriverVersion,
  DriverInfPath,  // "oem42.inf"
};

// DN_* flags of a node's status.
inline constexpr uint32_t kDnDriverLoaded = 0x2;
inline constexpr uint32_t kDnStarted = 0x8;
inline constexpr uint32_t kDnHasProblem = 0x400;
// CM_PROB_DISABLED.
inline constexpr uint32_t kProblemDisabled = 22;

struct DevStatus {
  uint32_t flags = 0;
  uint32_t problem = 0;
  bool started() const { return (flags & kDnStarted) != 0; }
};

// The answer of an eject request: `cr` 0 means ejected; a veto names what held the device.
struct EjectResult {
  long cr = 0;
  int vetoType = 0;
  std::string vetoName;
};

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // The node of an instance id, or the root for "".
  virtual Result<DevNode> locate(std::string_view instanceId) = 0;
  // In the sibling order Windows reports.
  virtual Result<std::vector<DevNode>> children(const DevNode& node) = 0;
  virtual Result<std::optional<DevNode>> parent(const DevNode& node) = 0;
  virtual Result<std::string> id(const DevNode& node) = 0;

  // REG_SZ properties (Class).
  virtual Result<std::optional<std::string>> regString(const DevNode& node, DevRegProp prop) = 0;
  // REG_MULTI_SZ properties (HardwareIds, CompatibleIds, LocationPaths).
  virtual Result<std::optional<std::vector<std::string>>> regStrings(const DevNode& node, DevRegProp prop) = 0;
  // REG_DWORD properties (Capabilities, Address).
  virtual Result<std::optional<uint32_t>> regDword(const DevNode& node, DevRegProp prop) = 0;
  // A string or string-list device property; a single string comes back as one element.
  // ContainerId comes back as "{guid}" in lower case.
  virtual Result<std::optional<std::vector<std::string>>> devPropStrings(const DevNode& node, DevProp prop) = 0;

  // Absent for a node that is not present.
  virtual Result<std::optional<DevStatus>> status(const DevNode& node) = 0;
  // Device interface paths of a class under an instance id.
  virtual Result<std::vector<std::string>> interfaces(std::string_view classGuid, std::string_view instanceId) = 0;
  // Asks Windows to eject the device; blocks until it answers. The caller bounds the wait.
  virtual Result<EjectResult> requestEject(const DevNode& node) = 0;
};

}  // namespace dorv::plat
