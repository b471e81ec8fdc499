#pragma once

#include "net/server/router.h"
#include "server/core/hub.h"

namespace dorv::server {

// Every endpoint agents, the command line and browsers reach: the control channel, streams and
// the relay, pairing, unlink, health and the account API.
void addRoutes(net::server::Router& router, Hub& hub);

}  // namespace dorv::server
