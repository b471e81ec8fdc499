#pragma once

// The relative paths a confined folder accepts.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

// "a\b/c" -> {"a", "b", "c"}; refuses (kPathEscapes) what could name something outside the
// folder: an absolute path, a drive, "..".
Result<std::vector<std::string>> confinedComponents(std::string_view rel);

}  // namespace dorv::plat
