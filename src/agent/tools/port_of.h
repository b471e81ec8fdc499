#pragma once

#include <string>
#include <string_view>

namespace dorv::agent::tools {

// The device's physical port: the first of its Windows location paths, or empty.
std::string portOf(std::string_view instanceId);

}  // namespace dorv::agent::tools
