#pragma once

// Neighbour probes: whenever a computer's LAN listener is up with new details, the server asks
// it and each other online computer of the same account to reach one another directly, so it
// knows which pairs are neighbours before a session needs the LAN path. The probed computer
// learns only the hash of the one-time token; the prober gets the token and the listener
// details. A "probe.result" from the probed side within 45 s means the path works; silence
// means it does not.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "proto/records.h"

namespace dorv::server {

class NeighbourProbes {
 public:
  using Send = std::function<Task<Error>(const std::string& machine, const proto::Msg& msg)>;
  explicit NeighbourProbes(Send send);

  // A hello of an online computer of `account`.
  Task<void> hello(const std::string& machine, const std::string& account, const proto::Info& info);
  void gone(const std::string& machine);
  // A "probe.result" sent by `machine`.
  void result(const std::string& machine, const proto::Msg& msg);

  // Whether `prober` reached `probed` at the last probe answered or given up; none before.
  std::optional<bool> reaches(const std::string& prober, const std::string& probed);

 private:
  struct Listener {
    std::string account;
    std::string cert;
    std::vector<std::string> addrs;
    int port = 0;
  };
  struct Asked {
    std::string prober, probed;
    timing::TimePoint at;
  };
  using Pair = std::pair<std::string, std::string>;  // prober, probed

  Task<void> ask(const std::string& prober, const std::string& probed, const Listener& target);
  // Probes that went unanswered for 45 s count as failed.
  void expire();
  void record(const Asked& probe, bool ok);

  Send send_;
  std::map<std::string, Listener> listeners_;  // online computers whose listener is up
  std::map<std::string, Asked> asked_;         // by token
  std::map<Pair, bool> verdicts_;
};

}  // namespace dorv::server
