#pragma once

#include <memory>

#include "agent/control/agent.h"

namespace dorv::app {

// The agent core with every subsystem of this build, ready to run.
std::shared_ptr<agent::Agent> assembleAgent(asio::any_io_executor executor, agent::AgentConfig cfg,
                                            agent::HostFacts facts = agent::HostFacts::native());

}  // namespace dorv::app
