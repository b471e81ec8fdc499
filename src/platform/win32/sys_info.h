#pragma once

#include "platform/sys_info.h"

namespace dorv::plat::win32 {

class WinSysInfo : public SysInfo {
 public:
  Result<OsVersion> osVersion() override;
  bool isWorkstation() override;
  Result<std::string> hostName() override;
  std::string userDefaultLocaleName() override;
  std::vector<std::string> userPreferredUiLanguages() override;
  int64_t bootTimeUnix() override;
  std::string decodeOem(std::string_view bytes) override;
  bool stdoutIsConsole() override;
  SelfStats selfStats() override;
  bool namedMutexExists(std::string_view name) override;
  Result<std::string> fileVersion(const std::string& path) override;
};

}  // namespace dorv::plat::win32
