#pragma once

// The fake Windows tools of the simulated host. Each one reads its arguments, edits the
// world's state files and answers with an exit code and the output the real tool would give
// for the command lines the agent runs; anything else is refused loudly so drift shows.

#include <string>
#include <vector>

#include "platform/sim/world.h"

namespace dorv::simtool {

struct ToolCall {
  plat::sim::World world;
  std::string tool;  // "netsh", "usbipd", ... (no ".exe")
  std::vector<std::string> args;
  std::string input;  // standard input, read whole for the tools that take it
};

struct ToolResult {
  int exit = 0;
  std::string out;
  std::string err;

  static ToolResult ok(std::string out = "") { return {0, std::move(out), ""}; }
  static ToolResult fail(int exit, std::string out, std::string err = "") { return {exit, std::move(out), std::move(err)}; }
};

ToolResult netsh(const ToolCall& call);
ToolResult icacls(const ToolCall& call);
ToolResult pnputil(const ToolCall& call);
ToolResult msiexec(const ToolCall& call);
ToolResult rundll32(const ToolCall& call);
ToolResult notepad(const ToolCall& call);
ToolResult powershell(const ToolCall& call);
ToolResult usbipd(const ToolCall& call);
ToolResult usbip(const ToolCall& call);
ToolResult webviewSetup(const ToolCall& call);
// USBip-0.9.8.1-x64.exe, usbip-win2's own installer, with the agent's silent command line: it
// puts the filter above the whole USB class and registers the product. state/usbip-setup.json
// {"exit": N} makes it fail with N before it changes anything; {"restart": true} makes its log
// ask for a restart.
ToolResult stockImporterSetup(const ToolCall& call);

// A failed tool's answer for a state error (a broken state file is the test's fault, but it
// must still show).
ToolResult stateFailure(const ToolCall& call, const Error& e);

// The arguments joined by single spaces, as a command line is matched and shown.
std::string joined(const std::vector<std::string>& args);

}  // namespace dorv::simtool
