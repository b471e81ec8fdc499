/*
 * Declares access to the process environment on Windows: variables, the program's path, temporary
 * and configuration folders, and interrupt callbacks.
 */
#pragma once

#include "platform/env.h"

namespace dorv::plat::win32 {

class WinEnv : public Env {
 public:
  std::optional<std::string> getenv(std::string_view name) override;
  Result<std::string> exePath() override;
  std::string tempDir() override;
  Result<std::string> userConfigDir() override;
  void onInterrupt(std::function<void()> fn) override;
};

}  // namespace dorv::plat::win32
