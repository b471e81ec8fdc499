#pragma once

#include "base/async.h"

namespace dorv::app {

// Runs the agent core from agent.json until `ctx` ends (its error) or a fatal error occurs.
// Under the service manager it first brings the window program beside it up to date, and it
// keeps the driver components.
// A computer without a token pairs first. When the server removed the computer from its
// account, the token is forgotten, machine.json deleted, and the loop pairs it again.
Task<Error> runAgent(Context ctx);

}  // namespace dorv::app
