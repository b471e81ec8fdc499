/*
 * Connects the agent's hooks, identity fields and request file to the functions that keep this
 * computer's state.
 */
#include "agent/control/local_state.h"

#include "agent/state/claim.h"
#include "agent/state/e2e_key.h"
#include "agent/state/identity.h"
#include "agent/state/public_files.h"

namespace dorv::agent {

namespace {
const Error kNoClaim = Error::make("no claim secret");
}  // namespace

void useLocalState(AgentHooks& hooks) {
  // The writer logs its own failures; "welcome" goes on either way.
  hooks.writeMachineFile = [](const std::string& server, const std::string& machine,
                              const std::string& name, const std::string& account) {
    writeMachineFile(server, machine, name, account);
    return Error();
  };
  // Turns a success flag into the Error form onWelcome tests, where empty means rotated.
  hooks.rotateClaim = [] { return rotateClaim() ? Error() : kNoClaim; };
}

void addIdentity(proto::Info& info) {
  info.HW = HardwareID();
  info.Claim = claimHash();
  info.E2E = e2ePub();
}

// The qualified name is needed: unqualified, it would find this member and recurse without end.
void Agent::writeRequestFile(const std::string& body) { dorv::agent::writeRequestFile(body); }

}  // namespace dorv::agent
