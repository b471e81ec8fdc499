#pragma once

// Program names out of Windows' record of what stopped a device's removal.

#include <string>
#include <string_view>
#include <vector>

namespace dorv::agent::tools {

// At most 3 names, in the order found: "System" or a word ending in ".exe" (any case), without
// its folder or trailing punctuation; no name twice, none longer than 64 characters.
std::vector<std::string> vetoApps(std::string_view text);

}  // namespace dorv::agent::tools
