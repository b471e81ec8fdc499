#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/account_api/api_error.h"
#include "app/tenvo/options.h"

namespace dorv::app {

// True when the program file's base name, lower-cased and without one ".exe", is "tenvo".
bool invokedAsTenvo(const std::string& programPath);

// The client: parses `words`, runs the command, reports a failure on `err` (as JSON with
// --json, unless the command line itself was wrong) and returns the exit code.
int tenvoMain(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err);

ExitError runTenvo(const TenvoOptions& options, std::istream& in, std::ostream& out);

}  // namespace dorv::app
