#include "agent/components/attach_keeper.h"

namespace dorv::agent {

void attachKeeper(const std::shared_ptr<Agent>& core, const std::shared_ptr<Keeper>& keeper) {
  // No device session exists in this build yet, so nothing holds a USB-disturbing step back;
  // the sessions answer this once they land.
  Keeper::Busy neverBusy = [] { return false; };
  // The core holds the keeper; a weak reference back keeps them from holding each other.
  Keeper::Notify sayHello = [weak = std::weak_ptr<Agent>(core)](bool) -> Task<void> {
    if (auto agent = weak.lock()) co_await agent->helloIfConnected();
  };
  keeper->attach(std::move(neverBusy), std::move(sayHello));
  core->add(keeper);
}

}  // namespace dorv::agent
