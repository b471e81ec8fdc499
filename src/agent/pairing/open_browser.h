#pragma once

#include <string>

#include "base/error.h"

namespace dorv::agent::pairing {

// Opens `url` in the user's browser through the shell's URL handler, without waiting.
Error openBrowser(const std::string& url);

}  // namespace dorv::agent::pairing
