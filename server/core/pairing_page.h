#pragma once

#include "net/server/router.h"
#include "server/core/hub.h"

namespace dorv::server {

// The page a person opens to confirm a computer's pairing code: "/pair?code=…" signs in with
// the account's personal token ("/pair/signin") and confirms or refuses ("/pair/decide").
// Forms carry a per-session token and the session cookie is SameSite, so another site cannot
// post them; failed codes and tokens are limited per client address.
void addPairingPage(net::server::Router& router, Hub& hub);

}  // namespace dorv::server
