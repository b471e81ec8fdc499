#pragma once

#include "sim/simtool/tool.h"

namespace dorv::simtool {

// The importer's install script, run by powershell.exe with -File: `args` are the script's
// own arguments (package folder, program folder, log path, mode "scoped" or "1809").
ToolResult installImporter(const ToolCall& call, const std::vector<std::string>& args);

}  // namespace dorv::simtool
