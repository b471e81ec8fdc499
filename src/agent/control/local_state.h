#pragma once

// The agent core's side of this computer's local state: the machine file and the claim secret
// that "welcome" renews, and what the hello says about this computer.

#include "agent/control/agent.h"

namespace dorv::agent {

// Points the machine-file and claim hooks at the files of the data folder.
void useLocalState(AgentHooks& hooks);

// The hardware id, the current claim hash and the E2E public key.
void addIdentity(proto::Info& info);

}  // namespace dorv::agent
