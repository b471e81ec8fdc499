#pragma once

// The programs the account asked to watch ("apps" of "welcome"): which of them run is told to
// the server in "apps.running" whenever that changes.

#include <boost/asio/experimental/channel.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "agent/control/agent.h"

namespace dorv::agent {

class WatchedApps final : public Subsystem {
 public:
  explicit WatchedApps(Agent& agent);

  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> welcome(const proto::Msg& message, const AccountSettings& settings) override;

  // Trims, lower-cases and sorts the names, keeping the first 64 given; a change wakes the loop.
  void setWatch(const std::vector<std::string>& names);
  std::vector<std::string> watchList() const;
  // Looks every 3 s (or at once when the list changed) until `ctx` ends.
  Task<void> appsLoop(Context ctx);

 private:
  Agent& agent_;
  mutable std::mutex mu;
  std::vector<std::string> watch;  // (lock) sorted
  asio::experimental::channel<void(boost::system::error_code)> watchCh;  // room for one
};

}  // namespace dorv::agent
