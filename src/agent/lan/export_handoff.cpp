/*
 * Looks up a session in the shared registry and pairs its key with a function that serves the
 * connection.
 */
#include "agent/lan/export_handoff.h"

namespace dorv::agent::lan {

ListenerHooks exportHooks(std::shared_ptr<Exports> exports) {
  ListenerHooks hooks;
  hooks.exportOf = [exports](const std::string& session) -> std::optional<LanExport> {
    auto ex = exports->exportOf(session);
    if (!ex) return std::nullopt;
    // Capturing `ex` ties the pipe to the same lookup that supplied the key.
    return LanExport{ex->lanKey, [exports, session, ex](std::shared_ptr<net::Stream> conn) {
                       return exports->pipeExport(session, ex, std::move(conn), "lan");
                     }};
  };
  return hooks;
}

}  // namespace dorv::agent::lan
