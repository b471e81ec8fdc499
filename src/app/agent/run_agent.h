#pragma once

#include "base/async.h"

namespace dorv::app {

// The computer has no machine token yet.
extern const Error kNotPaired;  // "NOT_PAIRED: this computer is not paired; run \"dorv-agent pair\""

// Runs the agent core from agent.json until `ctx` ends (its error) or a fatal error occurs.
// When the server removed the computer from its account, the token is forgotten,
// machine.json deleted, and the loop starts over.
Task<Error> runAgent(Context ctx);

}  // namespace dorv::app
