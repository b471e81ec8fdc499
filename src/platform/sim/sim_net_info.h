#pragma once

#include "platform/net_info.h"
#include "platform/sim/world.h"

struct ifaddrs;

namespace dorv::plat::sim {

// The network of a simulated computer, from state/netifs.json. By default it is a description:
//   {"interfaces":[{"index":2,"name":"eth0","up":true,
//                   "addrs":[{"ip":"198.18.0.1","prefix":24}]}],
//    "adapters":[{"name":"wg0","v4Index":3,"ifType":53,"description":"WireGuard Tunnel"}]}
// With no file the computer has no network, so the LAN path reports no address. Described
// interfaces are never multicast-capable, so mDNS never sends on the machine's own links.
//
// A world that a test runs inside a network namespace it made says so with "netns": NAME
// (the name under /run/netns). Then the interfaces are the real ones, read with getifaddrs,
// but only after checking that this process is inside that namespace: the simulated host
// never reports the machine's own interfaces. "adapters" then overlays type and names by
// interface name.
//
// "adapters": null emulates a failed adapter list in both forms.
class SimNetInfo : public NetInfo {
 public:
  explicit SimNetInfo(World world) : world_(std::move(world)) {}
  Result<std::vector<NetInterface>> interfaces() override;
  Result<std::optional<std::vector<Adapter>>> adapters() override;
  // The private ranges and the range of the test namespaces.
  std::vector<IfAddr> lanRanges() const override;

 private:
  World world_;
};

// The interfaces of a getifaddrs list: one entry per interface name in first-seen order, with
// its IPv4 and IPv6 addresses and the prefix length of each netmask.
std::vector<NetInterface> interfacesOf(const ifaddrs* list);

// Fails unless this process is inside the network namespace bound at `nsFile`.
Error checkInsideNamespace(const std::string& nsFile);

}  // namespace dorv::plat::sim
