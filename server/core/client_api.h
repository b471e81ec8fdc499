#pragma once

#include "net/server/router.h"
#include "server/core/hub.h"

namespace dorv::server {

// The web client "/client": its page and files, the calls under "/client/api/" and the live
// channel "/client/live". A browser signs in with the account's personal token or, inside
// the window program, with its computer's claim; every change needs the session's
// anti-forgery token, and the hub refuses computers and sessions of other accounts.
void addClientRoutes(net::server::Router& router, Hub& hub);

}  // namespace dorv::server
