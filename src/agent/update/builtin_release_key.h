#pragma once

#include <string_view>

namespace dorv::agent::update {

// The release key this agent was built with (empty when none was given to the build); set by
// the build, in proto/build_identity.cpp.
std::string_view builtinReleaseKey();

}  // namespace dorv::agent::update
