/*
 * Declares a stateless way to list, open and start processes; opened and started ones come back as
 * handles the caller owns.
 */
#pragma once

#include "platform/processes.h"

namespace dorv::plat::win32 {

class WinProcesses : public Processes {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override;
  Result<std::unique_ptr<ProcessHandle>> open(uint32_t pid) override;
  Result<uint32_t> sessionOf(uint32_t pid) override;
  Result<std::unique_ptr<ProcessHandle>> launch(const std::string& path, const std::vector<std::string>& args) override;
};

}  // namespace dorv::plat::win32
