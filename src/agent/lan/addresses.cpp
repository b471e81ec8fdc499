#include "agent/lan/addresses.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <regex>

#include "platform/host.h"

namespace dorv::agent::lan {

namespace {

namespace ip = boost::asio::ip;

// Built once, on first use, as compiling a pattern is costly. The word boundaries keep short names
// from matching inside longer words: "tun0" matches, "fortune" does not.
const std::regex& vpnPattern() {
  static const std::regex pattern(
      R"(\b(vpn|wireguard|wg\d*|wintun|tun\d*|tap\d*|tap-windows|tailscale\d*|zerotier|zt[0-9a-z]+|openvpn|ppp\d*|hamachi|radmin|anyconnect|forti\w*|globalprotect|pangp|nordlynx|ipsec|l2tp|pptp|sstp|softether|netbird|nebula)\b)",
      std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

std::optional<ip::address> parseIp(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool inSharedRange(const ip::address& a) {
  if (!a.is_v4()) return false;
  return (a.to_v4().to_uint() & 0xffc00000u) == 0x64400000u;
}

bool usable(const ip::address& a) {
  if (a.is_loopback() || a.is_multicast() || a.is_unspecified()) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) != 0xa9fe0000u;  // 169.254/16
  return !a.to_v6().is_link_local();
}

// Without adapter data, or for an index no adapter has, the answer is "no VPN", so such interfaces
// are treated as ordinary ones.
bool flagged(const VpnIfaces& vpn, int index) {
  if (!vpn) return false;
  auto it = vpn->find(index);
  return it != vpn->end() && it->second;
}

}  // namespace

bool vpnName(std::string_view nameAndDescription) {
  return std::regex_search(nameAndDescription.begin(), nameAndDescription.end(), vpnPattern());
}

bool vpnType(uint32_t ifType) { return ifType == 23 || ifType == 53 || ifType == 131; }

bool inSharedRange(std::string_view text) {
  auto a = parseIp(text);
  return a && inSharedRange(*a);
}

VpnIfaces vpnIfaces(const std::optional<std::vector<plat::Adapter>>& adapters) {
  if (!adapters) return std::nullopt;
  std::map<int, bool> out;
  for (const auto& a : *adapters) {
    // An adapter whose IPv4 index is 0 is filed under its IPv6 index instead.
    int index = static_cast<int>(a.v4Index != 0 ? a.v4Index : a.v6Index);
    out[index] = vpnType(a.ifType) || vpnName(a.friendlyName + " " + a.description);
  }
  return out;
}

std::vector<std::string> lanAddrs(const std::vector<plat::NetInterface>& interfaces,
                                  const VpnIfaces& vpn) {
  struct Keyed {
    std::string ip;
    int key;
  };
  std::vector<Keyed> found;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& addr : i.addrs) {
      auto a = parseIp(addr.ip);
      if (!a || !usable(*a)) continue;
      // The flag and the range are tested together before the address family, so an IPv4 address
      // on a VPN gets 2, not 0. Ordinary IPv4 gets 0 and ordinary IPv6 gets 1.
      int key = flagged(vpn, i.index) || inSharedRange(*a) ? 2 : a->is_v4() ? 0 : 1;
      found.push_back({a->to_string(), key});
    }
  }
  // A stable sort keeps the system's order within each key. As VPN addresses come last, they are
  // the first to fall to the limit of kMaxAddrs below.
  std::stable_sort(found.begin(), found.end(),
                   [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < kMaxAddrs; ++i) out.push_back(found[i].ip);
  return out;
}

std::map<std::string, bool> vpnLocal(const std::vector<plat::NetInterface>& interfaces,
                                     const VpnIfaces& vpn) {
  std::map<std::string, bool> out;
  for (const auto& i : interfaces) {
    for (const auto& addr : i.addrs) {
      auto a = parseIp(addr.ip);
      // Unlike lanAddrs, this keeps addresses of interfaces that are down and counts
      // point-to-point links as VPN. If two interfaces carry the same address, the later one
      // decides.
      if (a) out[a->to_string()] = flagged(vpn, i.index) || i.p2p;
    }
  }
  return out;
}

bool viaVPN(std::string_view text, const std::map<std::string, bool>& local) {
  auto a = parseIp(text);
  if (!a) return false;
  if (inSharedRange(*a)) return true;
  boost::asio::io_context io;
  ip::udp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(ip::udp::endpoint(*a, 9), ec);  // picks a route; sends nothing
  if (ec) return false;
  // Connecting has bound the socket to the local address of the chosen route, and that address
  // tells which interface the traffic would leave by.
  auto mine = probe.local_endpoint(ec);
  if (ec) return false;
  auto own = parseIp(mine.address().to_string());
  auto it = own ? local.find(own->to_string()) : local.end();
  return it != local.end() && it->second;
}

namespace {
// This computer's interfaces with the VPN flags of their adapters; none when they cannot be read.
std::optional<std::pair<std::vector<plat::NetInterface>, VpnIfaces>> localInterfaces() {
  auto host = plat::currentHost();
  if (!host->net) return std::nullopt;
  auto& net = *host->net;
  auto interfaces = net.interfaces();
  if (!interfaces) return std::nullopt;
  auto adapters = net.adapters();
  // Failing to read the adapters costs only their flags: the addresses are still returned, and
  // lanAddrs still puts those in the shared range last.
  return std::pair{std::move(*interfaces), vpnIfaces(adapters ? *adapters : std::nullopt)};
}
}  // namespace

std::vector<std::string> localLanAddrs() {
  auto local = localInterfaces();
  return local ? lanAddrs(local->first, local->second) : std::vector<std::string>{};
}

std::map<std::string, bool> localVpnMap() {
  auto local = localInterfaces();
  return local ? vpnLocal(local->first, local->second) : std::map<std::string, bool>{};
}

}  // namespace dorv::agent::lan
