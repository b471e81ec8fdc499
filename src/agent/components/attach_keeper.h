#pragma once

#include <memory>

#include "agent/components/keeper.h"
#include "agent/control/agent.h"

namespace dorv::agent {

// Makes the keeper a subsystem of `core` and tells it how to ask whether devices are in use
// (`busy`: a device session runs) and whom to tell about a change; `gaveUp` runs when a
// component was given up on.
void attachKeeper(const std::shared_ptr<Agent>& core, const std::shared_ptr<Keeper>& keeper,
                  Keeper::Busy busy, std::function<Task<void>()> gaveUp = nullptr);

}  // namespace dorv::agent
