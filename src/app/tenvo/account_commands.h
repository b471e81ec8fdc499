#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/tenvo/options.h"

namespace dorv::app {

// machines, devices, sessions, connect, disconnect, share, unshare.
bool isAccountCommand(const std::string& command);

// Checks the number of arguments before any request, then calls the account API.
ExitError runAccountCommand(const TenvoOptions& options, const std::string& command,
                            const std::vector<std::string>& args, std::ostream& out);

}  // namespace dorv::app
