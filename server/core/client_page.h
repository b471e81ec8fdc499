#pragma once

#include "net/server/router.h"

namespace dorv::server {

// "/client" and the files of the web client, built into the server.
void addClientPage(net::server::Router& router);

}  // namespace dorv::server
