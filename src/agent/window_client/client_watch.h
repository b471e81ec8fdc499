#pragma once

// Whether the window program beside the agent is the agent's own copy, for the hello.

#include <string>
#include <string_view>

namespace dorv::agent {

// The agent's version when the file at `path` holds exactly `embedded`; "old" when it differs;
// empty without a path, without embedded bytes, or when the file cannot be read. Blocking.
std::string ClientState(const std::string& path, std::string_view embedded);

// Remembers the pair that clientState() reports on, once at the service's start.
void WatchClient(std::string path, std::string_view embedded);
std::string clientState();

}  // namespace dorv::agent
