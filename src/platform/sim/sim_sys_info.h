#pragma once

#include "platform/sim/world.h"
#include "platform/sys_info.h"

namespace dorv::plat::sim {

// Facts from state/sysinfo.json:
//   {"os":[10,0,19045], "workstation":true, "host":"PC-A", "locale":"ru-RU",
//    "ui_langs":["ru-RU"], "oem_cp":866, "boot_unix":..., "msi_busy":false,
//    "file_versions":{"<path>":"5.3.0.0"}}
// Missing keys take the values of a Windows 10 22H2 workstation.
class SimSysInfo : public SysInfo {
 public:
  explicit SimSysInfo(World world) : world_(std::move(world)) {}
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
  World world_;
};

}  // namespace dorv::plat::sim
