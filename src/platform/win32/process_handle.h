/*
 * Wraps one open process handle with the id it belongs to, for querying, waiting on and ending
 * that process.
 */
#pragma once

#include "platform/processes.h"
#include "platform/win32/handle.h"

namespace dorv::plat::win32 {

// A process opened (or started) by this one.
class WinProcessHandle : public ProcessHandle {
 public:
  WinProcessHandle(Handle process, uint32_t pid) : process_(std::move(process)), pid_(pid) {}

  uint32_t pid() const override { return pid_; }
  Result<std::string> imagePath() override;
  Result<std::chrono::system_clock::time_point> creationTime() override;
  Result<bool> wait(std::chrono::milliseconds timeout) override;
  bool exited() override;
  Error terminate(uint32_t exitCode) override;

 private:
  // While this handle is open Windows does not give the id to another process, so pid_ stays
  // unambiguous.
  Handle process_;
  uint32_t pid_;
};

}  // namespace dorv::plat::win32
