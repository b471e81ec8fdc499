/*
 * Builds the exports, the imports and their coordinator, links them to sharing and registers them
 * with the core. The coordinator is constructed from the other two, so it must come last.
 */
#include "agent/sessions/device_sessions.h"

namespace dorv::agent {

DeviceSessions addDeviceSessions(Agent& core, Sharing& sharing, Relays& relays,
                                 tools::HostVolumes volumes, ImportEject eject) {
  DeviceSessions made;
  made.exports = std::make_shared<Exports>(core, sharing, relays, std::move(volumes));
  made.imports = std::make_shared<Imports>(core, relays, std::move(eject));
  made.sessions = std::make_shared<Sessions>(core, *made.imports, *made.exports);
  sharing.setExports(made.exports);
  core.add(made.exports);
  core.add(made.imports);
  core.add(made.sessions);
  return made;
}

}  // namespace dorv::agent
