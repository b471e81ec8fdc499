#pragma once

// Runs the programs the component steps need: hidden, output captured, a limit per call, and
// errors of the form "<program> <first argument>: <what>: <output>".

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timing.h"

namespace dorv::agent {

struct Ran {
  int exitCode = -1;
  std::string out;
  Error err;  // the run failed: did not start, timed out, or a non-zero exit
};

// An installer is left to finish when the agent ends: cut off halfway it can leave a driver
// half installed.
enum class RunKind { Tool, Installer };

Ran runTool(const Context& ctx, const std::string& program, std::vector<std::string> args, timing::Duration limit,
            RunKind kind = RunKind::Tool);

// PowerShell with -NoProfile -NonInteractive -Command.
Ran runPowerShell(const Context& ctx, const std::string& command, timing::Duration limit);

std::string programFiles(std::string_view folder);
std::string systemRoot();

}  // namespace dorv::agent
