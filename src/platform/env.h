#pragma once

// A. Environment and well-known folders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv::plat {

class Env {
 public:
  virtual ~Env() = default;

  virtual std::optional<std::string> getenv(std::string_view name) = 0;
  // The running program's own file.
  virtual Result<std::string> exePath() = 0;
  virtual std::string tempDir() = 0;
  // The per-user configuration folder (%APPDATA% on Windows).
  virtual Result<std::string> userConfigDir() = 0;
  // Calls `fn` once per Ctrl+C / console close / termination request. `fn` must not block; it
  // runs on a thread of the platform's choosing.
  virtual void onInterrupt(std::function<void()> fn) = 0;
};

}  // namespace dorv::plat
