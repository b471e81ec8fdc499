#pragma once

#include "platform/local_pipe.h"

namespace dorv::plat::win32 {

// Named pipes \\.\pipe\<name>, refusing remote clients.
class WinLocalPipes : public LocalPipes {
 public:
  Result<std::unique_ptr<PipeServer>> listen(std::string_view name, std::string_view sddl) override;
  Result<std::string> readAll(std::string_view name, int tries, std::chrono::milliseconds gap) override;
};

}  // namespace dorv::plat::win32
