#pragma once

#include <optional>
#include <vector>

#include "app/agent/commands.h"
#include "base/flags.h"

namespace dorv::app {

// Parses a command's options. On bad input prints the parser's message and the option list to
// standard error and returns the exit code to end with (2; 0 for -h); otherwise nothing.
std::optional<int> parseOptions(FlagSet& flags, const std::vector<std::string>& args, Console& io);

}  // namespace dorv::app
