#pragma once

// Texts the agent takes from Windows.

#include <string>
#include <string_view>

namespace dorv::agent {

// "major.minor.build" of the running Windows, as the kernel reports it (compatibility shims do
// not apply); empty when the version cannot be read.
std::string osVersion();

// Output of a console program as UTF-8: valid UTF-8 stays as it is; anything else is taken as
// the console's OEM code page and converted, or kept as it is when that fails.
std::string decodeOutput(std::string_view bytes);

}  // namespace dorv::agent
