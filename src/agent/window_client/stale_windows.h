#pragma once

// Window programs that still run an older build in the users' sessions: a new instance is
// started in each such session, which replaces the old one, and old ones that are still there
// after a while are ended.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace dorv::agent {

struct WindowProc {
  uint32_t PID = 0;
  uint32_t Session = 0;
  std::string Image;
  std::chrono::system_clock::time_point Started;
};

struct StaleRestart {
  uint32_t Session = 0;
  std::vector<uint32_t> Stale;  // oldest first
  bool Launch = false;          // no current instance serves the session

  bool operator==(const StaleRestart&) const = default;
};

// The plans for `path`'s folder, by session: instances of "dorv.exe" or a "dorv.exe.old…" copy
// there that are not `path` started at or after `since` (any start when `since` is zero).
std::vector<StaleRestart> StaleWindows(const std::vector<WindowProc>& processes, const std::string& path,
                                       std::chrono::system_clock::time_point since);

// Starts `path` with "--tray --replace <oldest>" in each session that needs it and ends the old
// instances still running `wait` later. Blocking, for up to `wait`.
void RestartStaleWindows(const std::string& path, std::chrono::system_clock::time_point since,
                         std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace dorv::agent
