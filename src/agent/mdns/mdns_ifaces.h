#pragma once

// Where mDNS runs and whom it believes: the multicast-capable LAN interfaces with a private
// IPv4 address (tunnels and VPN adapters left out), and the IPv4 networks of this computer,
// outside which no announcement is taken.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_info.h"

namespace dorv::agent::mdns {

inline constexpr size_t kMaxIfaces = 8;

struct Net {
  uint32_t addr = 0;
  int prefix = 0;
};

// Up, multicast, neither loopback nor point-to-point, not named like a VPN, with an address in
// `ranges`; the first kMaxIfaces in the system's order.
std::vector<plat::NetInterface> mdnsIfaces(const std::vector<plat::NetInterface>& interfaces,
                                           const std::vector<plat::IfAddr>& ranges);
// The first IPv4 address of an interface in `ranges`, or empty.
std::string lanAddress(const plat::NetInterface& iface, const std::vector<plat::IfAddr>& ranges);

// The IPv4 networks of every non-loopback interface.
std::vector<Net> localNets(const std::vector<plat::NetInterface>& interfaces);
// `ip` (IPv4, or IPv4-mapped IPv6) lies in one of `nets`.
bool inNets(std::string_view ip, const std::vector<Net>& nets);

// The interface name and its addresses, to tell when the set changed.
std::string describe(const plat::NetInterface& iface);

}  // namespace dorv::agent::mdns
