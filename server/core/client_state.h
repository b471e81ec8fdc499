#pragma once

// What the web client shows of an account, as one JSON document: its computers with their
// devices, shared ports and switches, the sessions with state, path and throughput, and the
// account's settings. Texts from agents pass as they are; the page renders them as text.

#include <string>

#include "server/core/hub.h"

namespace dorv::server {

std::string clientStateJson(Hub& hub, const Account& account);

}  // namespace dorv::server
