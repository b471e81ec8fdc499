#pragma once

// Authenticated LAN connections go to the export sessions: the session's export supplies the
// LAN key, and its pipe serves the connection with the path label "lan". File exports share
// the registry, so their connections arrive the same way.

#include <memory>

#include "agent/lan/listener.h"
#include "agent/sessions/exports.h"

namespace dorv::agent::lan {

// Only the session hooks; probes add their own.
ListenerHooks exportHooks(std::shared_ptr<Exports> exports);

}  // namespace dorv::agent::lan
