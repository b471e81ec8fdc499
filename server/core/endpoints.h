#pragma once

#include "net/server/router.h"
#include "server/core/hub.h"
#include "server/core/releases.h"
#include "server/core/updates.h"

namespace dorv::server {

// Every endpoint agents, the command line and browsers reach: the control channel, streams and
// the relay, pairing, unlink, health, the account API, and agent releases from `releases`
// (none: not found), with the administrators' update orders of `updates` when given.
void addRoutes(net::server::Router& router, Hub& hub, Releases* releases = nullptr,
               Updates* updates = nullptr);

}  // namespace dorv::server
