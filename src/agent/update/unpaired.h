#pragma once

// A computer not yet paired hears no offers: it asks the server for the newest release itself,
// every 6 hours, so that a computer left waiting for its pairing is not stuck on an old build.

#include <functional>
#include <string>

#include "agent/update/self_update.h"

namespace dorv::agent::update {

// The newest release for this platform at `base` ("/v1/agent/latest"), within 60 s.
Task<Result<proto::Manifest>> latest(Context ctx, std::string base);

// Until `ctx` ends: asks the server, or else the first of its other candidates that answers
// (then the server reached), and takes a newer release, every 6 h. `setupFor` makes the
// update's setup for the bare core the check runs on.
Task<void> UpdateUnpaired(Context ctx, std::string server, std::function<UpdateSetup(Agent&)> setupFor);

}  // namespace dorv::agent::update
