#pragma once

// The admin command "settings": shows or changes an account's settings in the store; a running
// server notices the change and welcomes the account's computers again.

#include <iosfwd>
#include <string>
#include <vector>

#include "server/core/store.h"

namespace dorv::server {

inline constexpr const char* kSettingsUsage =
    "  settings <account>                   show the account's settings (JSON)\n"
    "  settings <account> set <key> <value> lenient, no_warn_open, no_auto_update, diag: on|off;\n"
    "                                       allow: models joined by \",\" (VVVV:PPPP), \"\" for none\n"
    "  settings <account> machine <machine> share_off|recv_off on|off\n";

// `words` start after "settings". Exit code: 0 done, 1 failed, 2 wrong usage.
int settingsCommand(Store& store, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace dorv::server
