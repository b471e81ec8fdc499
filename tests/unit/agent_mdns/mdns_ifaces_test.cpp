// Which interfaces mDNS uses, and whose announcements it believes.

#include <gtest/gtest.h>

#include "agent/mdns/mdns_ifaces.h"

namespace dorv::agent::mdns {
namespace {

const std::vector<plat::IfAddr> kPrivate = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}};

plat::NetInterface iface(std::string name, std::string ip, int prefix = 24) {
  plat::NetInterface i;
  i.name = std::move(name);
  i.up = i.multicast = true;
  i.addrs = {{std::move(ip), prefix}};
  return i;
}

std::vector<std::string> names(const std::vector<plat::NetInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(MdnsIfaces, OnlyMulticastLanInterfacesWithAPrivateAddress) {
  auto down = iface("down", "192.168.1.2");
  down.up = false;
  auto noMulticast = iface("nomc", "192.168.1.3");
  noMulticast.multicast = false;
  auto loop = iface("lo", "10.0.0.1");
  loop.loopback = true;
  auto p2p = iface("ppp", "10.0.0.2");
  p2p.p2p = true;
  // The last five refused entries (TAP, ZeroTier, zt, tailscale, Wintun) are up, multicast and
  // privately addressed like eth0, so the name alone rules them out. The one called public has a
  // plain name and fails by its address.
  std::vector<plat::NetInterface> all = {
      iface("eth0", "192.168.1.10"), iface("Wi-Fi", "172.20.0.4", 16), down, noMulticast, loop, p2p,
      iface("public", "203.0.113.5"), iface("TAP adapter", "10.8.0.2"), iface("ZeroTier One", "10.147.0.2"),
      iface("zt7nnig26", "10.147.0.3"), iface("tailscale0", "10.64.0.1"), iface("OpenVPN Wintun", "10.9.0.2"),
      iface("lan2", "10.1.2.3", 8)};
  EXPECT_EQ(names(mdnsIfaces(all, kPrivate)), (std::vector<std::string>{"eth0", "Wi-Fi", "lan2"}));
}

TEST(MdnsIfaces, AtMostEight) {
  std::vector<plat::NetInterface> all;
  for (int i = 0; i < 10; ++i) all.push_back(iface("eth" + std::to_string(i), "192.168." + std::to_string(i) + ".1"));
  EXPECT_EQ(mdnsIfaces(all, kPrivate).size(), 8u);
}

TEST(MdnsIfaces, TheFirstPrivateIpv4AddressIsTheInterfacesOwn) {
  // The wanted address comes last, behind an IPv6 one and a public IPv4 one, so taking the first
  // address or the first IPv4 address would fail.
  auto i = iface("eth0", "fd00::1", 64);
  i.addrs.push_back({"203.0.113.1", 24});
  i.addrs.push_back({"192.168.7.7", 24});
  EXPECT_EQ(lanAddress(i, kPrivate), "192.168.7.7");
}

TEST(MdnsIfaces, SendersOutsideTheLocalNetworksAreStrangers) {
  auto lo = iface("lo", "127.0.0.1", 8);
  lo.loopback = true;
  auto nets = localNets({iface("eth0", "198.18.0.2", 24), iface("eth1", "10.0.0.5", 8), lo,
                         iface("v6", "fd00::5", 64)});
  EXPECT_TRUE(inNets("198.18.0.200", nets));
  // An IPv4-mapped IPv6 address is matched as the IPv4 address inside it.
  EXPECT_TRUE(inNets("::ffff:198.18.0.3", nets));
  EXPECT_TRUE(inNets("10.200.0.1", nets));
  EXPECT_FALSE(inNets("198.18.1.2", nets));
  EXPECT_FALSE(inNets("127.0.0.2", nets)) << "loopback is no network";
  // fd00::6 shares the /64 of the v6 interface and is refused all the same, as the IPv6 prefix
  // gives no network.
  EXPECT_FALSE(inNets("fd00::6", nets));
}

}  // namespace
}  // namespace dorv::agent::mdns
