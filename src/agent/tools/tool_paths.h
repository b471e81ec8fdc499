#pragma once

// Where the outside programs the agent runs are installed. An empty path means "not installed",
// which `run` answers with DRIVER_MISSING.

#include <string>
#include <string_view>

namespace dorv::agent::tools {

// %ProgramFiles%\usbipd-win\usbipd.exe when it exists.
std::string usbipdExe();
// %ProgramFiles%\USBip\usbip.exe when it exists.
std::string usbipExe();
// A program of Windows itself: %SystemRoot%\System32\<name> when it exists, else the bare name
// for the system's own search.
std::string systemExe(std::string_view name);

}  // namespace dorv::agent::tools
