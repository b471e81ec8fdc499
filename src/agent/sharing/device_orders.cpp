/*
 * Queues orders per bus id: a line appears on first demand, is counted under the owner's lock,
 * awaited outside it, and erased when its last turn leaves.
 */
#include "agent/sharing/device_orders.h"

namespace dorv::agent {

DeviceOrders::Turn::~Turn() {
  if (!line_) return;  // moved from
  // Released before the count drops: were the line erased while still held, a newcomer would get a
  // fresh one and run alongside.
  held_ = AsyncMutex::Guard();
  owner_->leave(busid_);
}

Task<DeviceOrders::Turn> DeviceOrders::turn(std::string busid) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(mu_);
    auto& slot = lines_[busid];
    if (!slot) slot = std::make_shared<Line>(executor_);
    ++slot->waiting;
    line = slot;
  }
  AsyncMutex::Guard held = co_await line->mu.lock();
  co_return Turn(*this, std::move(busid), std::move(line), std::move(held));
}

void DeviceOrders::leave(const std::string& busid) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(busid);
  if (it != lines_.end() && --it->second->waiting == 0) lines_.erase(it);
}

}  // namespace dorv::agent
