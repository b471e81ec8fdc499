#pragma once

#include "platform/local_pipe.h"

namespace dorv::plat::win32 {

// Named pipes \\.\pipe\<name>, refusing remote clients.
class WinLocalPipes : public LocalPipes {
 public:
  // How long one write, read or flush may wait for the other side.
  static constexpr std::chrono::milliseconds kIoLimit{10000};
  explicit WinLocalPipes(std::chrono::milliseconds ioLimit = kIoLimit) : ioLimit_(ioLimit) {}

  Result<std::unique_ptr<PipeServer>> listen(std::string_view name, std::string_view sddl) override;
  Result<std::string> readAll(std::string_view name, int tries, std::chrono::milliseconds gap) override;

 private:
  std::chrono::milliseconds ioLimit_;
};

}  // namespace dorv::plat::win32
