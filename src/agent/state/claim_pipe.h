#pragma once

// The claim pipe: a signed-in user's window program connects and reads the current claim
// secret; the server writes it and closes. A client that is not allowed reads nothing.

#include <cstdint>
#include <string_view>

#include "base/context.h"

namespace dorv::agent {

inline constexpr std::string_view kClaimPipeName = R"(\\.\pipe\DORV-claim)";
// All access for the local system account, read for interactively logged-on users.
inline constexpr std::string_view kClaimPipeSddl = "D:P(A;;GA;;;SY)(A;;GR;;;IU)";

// Serves the pipe, one client at a time, until `ctx` ends. Blocks: run it on a thread of its
// own. A pipe that cannot be made is retried every 60 seconds.
void ServeClaim(const Context& ctx);

// Whether the process may read the claim: it runs on the console session, or on any session of
// a workstation edition, or (server editions) as a member of the Administrators group.
bool claimAllowed(uint32_t pid);

}  // namespace dorv::agent
