#pragma once

// The local addresses the LAN path offers to importers, and the VPN tests that put tunnel
// addresses last on the exporter's side and make the importer prefer a plain path.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_info.h"

namespace dorv::agent::lan {

inline constexpr size_t kMaxAddrs = 16;

// The adapter's friendly name and description, joined by one space, name a VPN or tunnel.
bool vpnName(std::string_view nameAndDescription);
// PPP, proprietary virtual or tunnel.
bool vpnType(uint32_t ifType);
// Inside 100.64.0.0/10, the shared range carrier-grade NAT and mesh VPNs use.
bool inSharedRange(std::string_view ip);

// Interface index → VPN flag; absent when the adapter list could not be read.
using VpnIfaces = std::optional<std::map<int, bool>>;
VpnIfaces vpnIfaces(const std::optional<std::vector<plat::Adapter>>& adapters);

// Usable unicast addresses of the interfaces that are up and not loopback: IPv4 first, then
// IPv6, then VPN addresses, each group in the system's order; at most kMaxAddrs.
std::vector<std::string> lanAddrs(const std::vector<plat::NetInterface>& interfaces,
                                  const VpnIfaces& vpn);

// Local address → whether it belongs to a VPN (a VPN adapter or a point-to-point link).
std::map<std::string, bool> vpnLocal(const std::vector<plat::NetInterface>& interfaces,
                                     const VpnIfaces& vpn);

// Whether traffic to `ip` would leave through a VPN: the shared range, or a route whose local
// address `local` marks. Asks the system for the route without sending anything.
bool viaVPN(std::string_view ip, const std::map<std::string, bool>& local);

// The same readings from this computer (blocking).
std::vector<std::string> localLanAddrs();
std::map<std::string, bool> localVpnMap();

}  // namespace dorv::agent::lan
