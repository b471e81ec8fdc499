#pragma once

// Which relays of a server's offer the agent takes.

#include <string_view>

#include "proto/records.h"

namespace dorv::agent {

// "main" names the coordination server in the round-trip map, so no relay may take it.
inline constexpr std::string_view kMainName = "main";

// A named relay (not "main") with an https:// URL that names a host.
bool usableRelay(const proto::Relay& r);

}  // namespace dorv::agent
