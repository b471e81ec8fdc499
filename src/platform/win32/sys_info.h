#pragma once

#include <windows.h>

#include "platform/sys_info.h"

namespace dorv::plat::win32 {

// The kernel's own version record, which compatibility shims leave alone.
Result<OSVERSIONINFOEXW> kernelVersion();

class WinSysInfo : public SysInfo {
 public:
  // Where the version record comes from; tests give one that fails or names another edition.
  using VersionReader = Result<OSVERSIONINFOEXW> (*)();
  explicit WinSysInfo(VersionReader readVersion = kernelVersion) : readVersion_(readVersion) {}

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

 private:
  VersionReader readVersion_;
};

}  // namespace dorv::plat::win32
