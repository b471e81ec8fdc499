#pragma once

// The "driver doctor": a snapshot of what the USB/IP drivers need on this computer — the
// services, the emulated USB controller with its root hub, the physical root hubs and whether
// the filter sits on them — for the log and the maker's support.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "base/async.h"
#include "platform/device_tree.h"
#include "platform/service_control.h"

namespace dorv::agent::diag {

// "absent" (0), "stopped" (1), "running" (4), else "state <n>".
std::string svcName(uint32_t state);
// "unknown", "problem <code>", "started" or "not started".
std::string devStatus(plat::DeviceTree& tree, const plat::DevNode& node);
// The driver stack holds the USB/IP filter.
bool hasFilter(plat::DeviceTree& tree, const plat::DevNode& node);

// The services and the device tree (blocking): `services`, `virtual_hub`, `physical_root_hubs`
// and `physical_root_hubs_filtered`; without the tree keys when the tree cannot be read.
nlohmann::json driverSnapshot(plat::ServiceControl& services, plat::DeviceTree& tree);

// A TCP connection to `host`:`port` opens within 1 s.
Task<bool> listening(Context ctx, std::string host, uint16_t port);

// Remembers the last report text; logs "driver doctor" when a report differs from it.
class DoctorLog {
 public:
  // The report's compact JSON text, logged when it changed.
  std::string note(const nlohmann::json& report);

 private:
  std::mutex mu;
  std::string last_;  // (mu)
  bool noted_ = false;  // (mu)
};

}  // namespace dorv::agent::diag
