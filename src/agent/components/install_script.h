#pragma once

// The importer's install script, written beside the unpacked package and run by PowerShell with
// the package folder, the program folder, the log path and the mode ("scoped" or "1809").

#include <string_view>

namespace dorv::agent {

extern const std::string_view kImporterInstallScript;

}  // namespace dorv::agent
