#pragma once

// The admin command "settings": shows or changes an account's settings in the store; a running
// server notices the change and welcomes the account's computers again.

#include <iosfwd>
#include <string>
#include <vector>

#include "server/core/store.h"

namespace dorv::server {

// `words` start after "settings". Exit code: 0 done, 1 failed, 2 wrong usage.
int settingsCommand(Store& store, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace dorv::server
