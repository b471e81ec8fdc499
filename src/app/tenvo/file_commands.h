#pragma once

// "tenvo files": a shared drive's folders listed, copies into a computer's download folder
// started and followed, and the copy jobs shown, through the server's file sessions.

#include <iosfwd>
#include <string>
#include <vector>

#include "app/tenvo/options.h"

namespace dorv::app {

// list COMPUTER BUSID [PATH], copy COMPUTER BUSID PATH [--to COMPUTER] [--wait],
// jobs [COMPUTER]; `args` start with the subcommand.
ExitError runFileCommand(const TenvoOptions& options, const std::vector<std::string>& args, std::ostream& out);

}  // namespace dorv::app
