// The dispatcher's entries for subsystems that are not part of this build yet. Each does
// nothing, so their messages are accepted and dropped until the subsystem lands here.

#include "agent/control/agent.h"

namespace dorv::agent {

Task<void> Agent::onExport(Context, proto::Msg) { co_return; }
Task<void> Agent::onOpen(Context, proto::Msg) { co_return; }
Task<void> Agent::onAttach(Context, proto::Msg) { co_return; }
Task<void> Agent::onDetach(std::string, bool) { co_return; }
Task<void> Agent::flushImports() { co_return; }
Task<void> Agent::onFilesExport(Context, proto::Msg) { co_return; }
Task<void> Agent::onFilesAttach(proto::Msg) { co_return; }
Task<void> Agent::onFilesReq(proto::Msg) { co_return; }
Task<void> Agent::onProbeAsk(proto::Msg) { co_return; }
void Agent::expectProbe(const std::string&) {}
Task<void> Agent::onUpdate(Context, proto::Manifest) { co_return; }
void Agent::retryComponents() {}
Task<void> Agent::sendLog() { co_return; }
Task<void> Agent::onShareDevice(proto::Msg) { co_return; }
Task<void> Agent::onSharePort(proto::Msg) { co_return; }

}  // namespace dorv::agent
