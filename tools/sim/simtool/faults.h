#pragma once

#include <optional>

#include "sim/simtool/tool.h"

namespace dorv::simtool {

// Failure injection from state/faults.json:
//   {"usbipd bind 1-3": {"exit":1, "out":"usbipd: error: Access denied.", "delay_ms":0},
//    "netsh add DORV-LAN": {"exit":1, "out_hex":"8e..." , "times":1}}
// A key matches a call when its first word is the tool and each further word appears among
// the arguments in that order (an argument "name=X" also offers "X"). "out_hex" gives raw
// bytes (a legacy code page), "delay_ms" holds the tool before it answers (to outlast a
// time-out), "hold_until" holds it until the named state file exists (a test's moment, at most
// a minute), "run" lets the real tool answer after the hold instead of the entry, and "times"
// limits how often the entry applies.
std::optional<ToolResult> injectedFault(const ToolCall& call);

}  // namespace dorv::simtool
