#pragma once

#include "platform/registry.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// The registry in state/registry.json:
//   {"HKLM": {"SOFTWARE\\Microsoft\\Cryptography": {"values": {"MachineGuid": {"sz": "..."}}}},
//    "HKCU": {...},
//    "fail": {"HKLM\\SOFTWARE\\Kestram": "ERROR_ACCESS_DENIED"}}
// Keys are stored flat by full path; a key exists when it or a key below it is stored. Values
// are {"sz"}, {"multi"}, {"dword"} or {"binary": hex}. The 32-bit view puts SOFTWARE\... under
// SOFTWARE\WOW6432Node. Writes at or below a "fail" key fail with that error.
class SimRegistry : public Registry {
 public:
  explicit SimRegistry(World world) : world_(std::move(world)) {}

  Result<std::optional<RegValue>> get(Hive hive, std::string_view key, std::string_view value,
                                      RegView view) override;
  Result<bool> keyExists(Hive hive, std::string_view key, RegView view) override;
  Result<bool> createKey(Hive hive, std::string_view key, RegView view) override;
  Error set(Hive hive, std::string_view key, std::string_view value, const RegValue& data,
            RegView view) override;
  Error deleteValue(Hive hive, std::string_view key, std::string_view value, RegView view) override;
  Error deleteKey(Hive hive, std::string_view key, RegView view) override;
  Result<std::vector<std::string>> subkeys(Hive hive, std::string_view key, RegView view) override;
  Result<size_t> valueCount(Hive hive, std::string_view key, RegView view) override;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
