#include "app/agent/assemble_agent.h"

#include "agent/apps/watched_apps.h"
#include "agent/components/attach_keeper.h"
#include "agent/local_state/local_state.h"
#include "agent/relays/relays.h"
#include "agent/sharing/sharing.h"

namespace dorv::app {

std::shared_ptr<agent::Agent> assembleAgent(asio::any_io_executor executor, agent::AgentConfig cfg,
                                            std::shared_ptr<agent::Keeper> keeper,
                                            agent::HostFacts facts) {
  auto core = agent::Agent::New(std::move(executor), std::move(cfg), std::move(facts));
  core->add(std::make_shared<agent::LocalState>(*core));
  core->add(std::make_shared<agent::Relays>(*core));
  core->add(std::make_shared<agent::WatchedApps>(*core));
  core->add(std::make_shared<agent::Sharing>(*core, agent::Shares::load(),
                                             agent::tools::HostVolumes::simple()));
  agent::attachKeeper(core, keeper);
  return core;
}

}  // namespace dorv::app
