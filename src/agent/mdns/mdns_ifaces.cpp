/*
 * Filters the interfaces and addresses the platform reports, comparing IPv4 addresses as integers.
 * Address text goes through v4, and text that is neither IPv4 nor IPv4-mapped IPv6 drops out
 * without an error. mdnsIfaces picks interfaces by flags, name and lanAddress, while localNets
 * builds a list of networks that inNets can test a sender against. Nothing here keeps state
 * between calls.
 */
#include "agent/mdns/mdns_ifaces.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <regex>

namespace dorv::agent::mdns {

namespace {

namespace ip = boost::asio::ip;

// Searched for anywhere in the name and in either case, so "tap" matches "TAP-Adapter"; only "zt"
// must start the name.
const std::regex kTunnelName("zerotier|^zt|tap|hamachi|openvpn|vpn|tailscale|wireguard|radmin",
                             std::regex::icase);

std::optional<uint32_t> v4(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_uint();
  }
  if (!a.is_v4()) return std::nullopt;
  return a.to_v4().to_uint();
}

// Shifting a 32-bit value by 32 is undefined, so both ends are handled apart. Prefix 24 gives ~0u
// << 8, or 0xffffff00.
uint32_t mask(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? ~0u : ~0u << (32 - prefix); }

bool inNet(uint32_t a, const Net& n) { return (a & mask(n.prefix)) == (n.addr & mask(n.prefix)); }

std::vector<Net> netsOf(const std::vector<plat::IfAddr>& ranges) {
  std::vector<Net> out;
  for (const auto& r : ranges) {
    if (auto a = v4(r.ip)) out.push_back({*a, r.prefix});
  }
  return out;
}

}  // namespace

std::string lanAddress(const plat::NetInterface& iface, const std::vector<plat::IfAddr>& ranges) {
  const auto nets = netsOf(ranges);
  for (const auto& a : iface.addrs) {
    auto addr = v4(a.ip);
    if (addr && inNets(a.ip, nets)) return ip::address_v4(*addr).to_string();
  }
  return "";
}

std::vector<plat::NetInterface> mdnsIfaces(const std::vector<plat::NetInterface>& interfaces,
                                           const std::vector<plat::IfAddr>& ranges) {
  std::vector<plat::NetInterface> out;
  for (const auto& i : interfaces) {
    if (out.size() == kMaxIfaces) break;
    if (!i.up || !i.multicast || i.loopback || i.p2p) continue;
    if (std::regex_search(i.name, kTunnelName)) continue;
    if (lanAddress(i, ranges).empty()) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<Net> localNets(const std::vector<plat::NetInterface>& interfaces) {
  std::vector<Net> out;
  for (const auto& i : interfaces) {
    if (i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (auto addr = v4(a.ip)) out.push_back({*addr, a.prefix});
    }
  }
  return out;
}

bool inNets(std::string_view text, const std::vector<Net>& nets) {
  auto a = v4(text);
  if (!a) return false;
  for (const auto& n : nets) {
    if (inNet(*a, n)) return true;
  }
  return false;
}

std::string describe(const plat::NetInterface& iface) {
  std::string out = iface.name;
  for (const auto& a : iface.addrs) out += " " + a.ip + "/" + std::to_string(a.prefix);
  return out;
}

}  // namespace dorv::agent::mdns
