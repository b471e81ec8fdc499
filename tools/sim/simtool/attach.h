#pragma once

#include "sim/simtool/tool.h"

namespace dorv::simtool {

// `usbip attach`: imports `busid` from 127.0.0.1:`tcpPort` into the lowest free virtual port
// and prints the port (or usbip-win2's error texts).
ToolResult attach(const ToolCall& call, int tcpPort, const std::string& busid);

}  // namespace dorv::simtool
