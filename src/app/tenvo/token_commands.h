#pragma once

#include <iosfwd>

#include "app/tenvo/options.h"

namespace dorv::app {

// "login --token-stdin": one token from standard input, checked with the server, then saved.
ExitError saveToken(const TenvoOptions& options, std::istream& in, std::ostream& out);

// "logout --token-only": removes the saved token; none saved is fine.
ExitError forgetToken(const TenvoOptions& options, std::ostream& out);

}  // namespace dorv::app
