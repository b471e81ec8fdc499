#pragma once

// The document `usbipd state` prints: the devices usbipd-win knows, plugged in or only
// remembered because they are bound. Keys are matched without regard to letter case; a null
// stays distinct from an empty text because it carries meaning ("BusId": null = unplugged).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proto/records.h"

namespace dorv::agent::tools {

struct StateEntry {
  std::optional<std::string> busId;  // null: not plugged in
  std::optional<std::string> clientIP;
  std::string description;
  std::string instanceId;
  std::optional<std::string> persistedGuid;  // null: not bound
};

// One persisted usbipd binding.
struct Binding {
  std::string BusID;  // empty when the device is not plugged in
  std::string InstanceID;
  std::string GUID;
  std::string Port;  // Windows location path, only when plugged in
};

Result<std::vector<StateEntry>> parseState(std::string_view document);

// The plugged-in devices, in document order.
std::vector<proto::Device> devicesOf(const std::vector<StateEntry>& entries);
// Instance ids of every bound device, plugged in or not.
std::vector<std::string> persistedIdsOf(const std::vector<StateEntry>& entries);
// Every binding, `Port` left empty.
std::vector<Binding> bindingsOf(const std::vector<StateEntry>& entries);

}  // namespace dorv::agent::tools
