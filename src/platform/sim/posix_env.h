#pragma once

#include "platform/env.h"

namespace dorv::plat::sim {

// The process's real environment; on the simulated host the Windows folder variables
// (ProgramData, APPDATA, ...) point into the world folder.
class PosixEnv : public Env {
 public:
  std::optional<std::string> getenv(std::string_view name) override;
  Result<std::string> exePath() override;
  std::string tempDir() override;
  Result<std::string> userConfigDir() override;
  void onInterrupt(std::function<void()> fn) override;
};

}  // namespace dorv::plat::sim
