#pragma once

#include "platform/net_info.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Network interfaces from state/netifs.json, never the machine's own:
//   {"interfaces":[{"index":2,"name":"eth0","up":true,"multicast":true,
//                   "addrs":[{"ip":"198.18.0.1","prefix":24}]}],
//    "adapters":[{"name":"wg0","v4Index":3,"ifType":53,"description":"WireGuard Tunnel"}]}
// "adapters": null emulates a failed adapter list. With no file the computer has no network,
// so the LAN path reports no address.
class SimNetInfo : public NetInfo {
 public:
  explicit SimNetInfo(World world) : world_(std::move(world)) {}
  Result<std::vector<NetInterface>> interfaces() override;
  Result<std::optional<std::vector<Adapter>>> adapters() override;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
