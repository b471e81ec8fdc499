#pragma once

// Lets the user of a computer into its account without a token, from the window program: the
// page hands over the claim secret the agent keeps on that computer, readable only there, and
// the server compares its hash with the one the agent sent in the hello of its live connection.

#include <string>

#include "base/result.h"
#include "server/core/hub.h"

namespace dorv::server {

extern const Error kClaimRefused;  // "claim refused"

// The claimed computer's account when `claim` is the current secret of `machine`: a computer
// of an account, connected now (each connection makes a new secret, so a copied claim dies
// with the connection it came from) and whose hello carried the claim's hash.
Result<Account> checkClaim(Hub& hub, const std::string& machine, const std::string& claim);

}  // namespace dorv::server
