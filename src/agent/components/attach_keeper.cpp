#include "agent/components/attach_keeper.h"

namespace dorv::agent {

void attachKeeper(const std::shared_ptr<Agent>& core, const std::shared_ptr<Keeper>& keeper,
                  Keeper::Busy busy, std::function<Task<void>()> gaveUp) {
  // The core holds the keeper; a weak reference back keeps them from holding each other.
  Keeper::Notify sayHello = [weak = std::weak_ptr<Agent>(core), gaveUp](bool failed) -> Task<void> {
    auto agent = weak.lock();
    if (!agent) co_return;
    co_await agent->helloIfConnected();
    if (failed && gaveUp) co_await gaveUp();
  };
  // Packages come from whichever of the server's addresses the core reaches now.
  Keeper::ServerBase reached = [weak = std::weak_ptr<Agent>(core)] {
    auto agent = weak.lock();
    return agent ? agent->server() : std::string();
  };
  keeper->attach(std::move(busy), std::move(sayHello), std::move(reached));
  core->add(keeper);
}

}  // namespace dorv::agent
