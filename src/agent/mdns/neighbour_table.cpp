/*
 * Keeps a mutex-guarded map that seen fills and addr reads; neighborFirst uses addr to reorder an
 * offer's addresses. Expired entries stay in the map until replaced, evicted or withdrawn by a
 * goodbye, so addr checks the time itself.
 */
#include "agent/mdns/neighbour_table.h"

#include <algorithm>

namespace dorv::agent::mdns {

bool isNeighbourId(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void NeighbourTable::seen(const std::string& id, const std::string& ip, int port, uint32_t ttl,
                          timing::TimePoint now) {
  if (id == ownId_ || !isNeighbourId(id) || port < 1 || port > 65535) return;
  std::lock_guard lock(mu);
  if (ttl == 0) {
    peers_.erase(id);
    return;
  }
  // Only a new id needs room; a known one is updated in place even when the table is full. The
  // entry that expires first makes way.
  if (!peers_.count(id) && peers_.size() >= kMaxNeighbours) {
    auto soonest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    peers_.erase(soonest);
  }
  // An announced TTL of 4500 is cut to 120 seconds, while one of 30 stays 30.
  peers_[id] = Peer{ip, port, now + std::chrono::seconds(std::min(ttl, kMaxTtl))};
}

std::string NeighbourTable::addr(const std::string& id, int port, timing::TimePoint now) const {
  std::lock_guard lock(mu);
  auto it = peers_.find(id);
  if (it == peers_.end() || now > it->second.until || it->second.port != port) return "";
  return it->second.ip;
}

std::vector<std::string> NeighbourTable::neighborFirst(const proto::Lan& lan) const {
  const std::string seenAt = lan.Peer.empty() ? "" : addr(lan.Peer, lan.Port, timing::now());
  if (seenAt.empty()) return lan.Addrs;
  std::vector<std::string> out{seenAt};
  std::copy_if(lan.Addrs.begin(), lan.Addrs.end(), std::back_inserter(out),
               [&](const std::string& a) { return a != seenAt; });
  return out;
}

}  // namespace dorv::agent::mdns
