#pragma once

// The window program's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace dorv::tray {

struct TrayOptions {
  std::string site;
  std::string page;
  bool tray = false;
  uint32_t after = 0;    // a process to wait for first
  uint32_t replace = 0;  // an older window program to close first
};

// "flag provided but not defined: -x" and the like for bad input.
Result<TrayOptions> parseTrayOptions(const std::vector<std::string>& args);

// The arguments a restart of this process starts with: "--after" and `pid`, then `args` without
// the options tray, after and replace (and the value of after or replace given apart), then
// "--tray" unless a window is open.
std::vector<std::string> restartArgs(const std::vector<std::string>& args, uint32_t pid, bool windowOpen);

}  // namespace dorv::tray
