#pragma once

// The device sessions as the agent is assembled: exports, imports and their coordinator.

#include <memory>

#include "agent/sessions/exports.h"
#include "agent/sessions/imports.h"
#include "agent/sessions/sessions.h"

namespace dorv::agent {

struct DeviceSessions {
  std::shared_ptr<Exports> exports;
  std::shared_ptr<Imports> imports;
  std::shared_ptr<Sessions> sessions;
};

// Makes them, adds them to the core and shows the exports to the sharing subsystem.
DeviceSessions addDeviceSessions(Agent& core, Sharing& sharing, Relays& relays,
                                 tools::HostVolumes volumes,
                                 ImportEject eject = ImportEject::simple());

}  // namespace dorv::agent
