#pragma once

// The orders for one device run one at a time, in the order they arrived: the user's share,
// unshare and port unshare, and the inventory loop's automatic binds and retried unbinds. A
// bind still under way when the user unshares completes first, and the unshare then undoes
// it, so the last order wins.

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/async.h"
#include "base/async_mutex.h"

namespace dorv::agent {

class DeviceOrders {
  struct Line;

 public:
  explicit DeviceOrders(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The device's turn, held until destroyed.
  class Turn {
   public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = delete;
    ~Turn();

   private:
    friend class DeviceOrders;
    Turn(DeviceOrders& owner, std::string busid, std::shared_ptr<Line> line, AsyncMutex::Guard held)
        : owner_(&owner), busid_(std::move(busid)), line_(std::move(line)), held_(std::move(held)) {}

    DeviceOrders* owner_;
    std::string busid_;
    std::shared_ptr<Line> line_;
    AsyncMutex::Guard held_;
  };

  // Waits until every earlier order for the bus id is done. Awaited before the order's first
  // other suspension, so that orders keep the order in which they arrived.
  Task<Turn> turn(std::string busid);

 private:
  struct Line {
    explicit Line(asio::any_io_executor executor) : mu(std::move(executor)) {}
    AsyncMutex mu;
    size_t waiting = 0;  // (owner's lock) turns taken or awaited
  };
  void leave(const std::string& busid);

  asio::any_io_executor executor_;
  std::mutex mu_;  // guards lines_ and each line's count; never held across a suspension
  std::map<std::string, std::shared_ptr<Line>> lines_;
};

}  // namespace dorv::agent
