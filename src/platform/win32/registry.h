#pragma once

#include "platform/registry.h"

namespace dorv::plat::win32 {

// The Windows registry; the default view is the 64-bit one, as the agent is a 64-bit program.
class WinRegistry : public Registry {
 public:
  Result<std::optional<RegValue>> get(Hive hive, std::string_view key, std::string_view value,
                                      RegView view) override;
  Result<bool> keyExists(Hive hive, std::string_view key, RegView view) override;
  Result<bool> createKey(Hive hive, std::string_view key, RegView view) override;
  Error set(Hive hive, std::string_view key, std::string_view value, const RegValue& data, RegView view) override;
  Error deleteValue(Hive hive, std::string_view key, std::string_view value, RegView view) override;
  Error deleteKey(Hive hive, std::string_view key, RegView view) override;
  Result<std::vector<std::string>> subkeys(Hive hive, std::string_view key, RegView view) override;
  Result<size_t> valueCount(Hive hive, std::string_view key, RegView view) override;
};

}  // namespace dorv::plat::win32
