#pragma once

#include <memory>

#include "agent/components/keeper.h"
#include "agent/control/agent.h"

namespace dorv::app {

// The agent core with every subsystem of this build, ready to run. The keeper lives for the
// whole process, beyond any one core.
std::shared_ptr<agent::Agent> assembleAgent(asio::any_io_executor executor, agent::AgentConfig cfg,
                                            std::shared_ptr<agent::Keeper> keeper,
                                            agent::HostFacts facts = agent::HostFacts::native());

}  // namespace dorv::app
