#pragma once

// The neighbours mDNS has seen: neighbour id → the address its announcement came from and the
// listener port it named, each kept at most 120 seconds after its last announcement.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "proto/records.h"

namespace dorv::agent::mdns {

inline constexpr size_t kMaxNeighbours = 64;
inline constexpr uint32_t kMaxTtl = 120;

class NeighbourTable {
 public:
  explicit NeighbourTable(std::string ownId) : ownId_(std::move(ownId)) {}

  // An announcement of `id` sent from `ip`; TTL 0 is its goodbye.
  void seen(const std::string& id, const std::string& ip, int port, uint32_t ttl, timing::TimePoint now);
  // The address `id` last announced for `port`, while it lasts; empty otherwise.
  std::string addr(const std::string& id, int port, timing::TimePoint now) const;

  // The dial list of a LAN offer: the address mDNS saw for its peer and port first, then the
  // offered ones without it.
  std::vector<std::string> neighborFirst(const proto::Lan& lan) const;

 private:
  struct Peer {
    std::string ip;
    int port = 0;
    timing::TimePoint until;
  };

  const std::string ownId_;
  mutable std::mutex mu;
  std::map<std::string, Peer> peers_;  // (mu)
};

// "^[0-9a-f]{16}$"
bool isNeighbourId(std::string_view id);

}  // namespace dorv::agent::mdns
