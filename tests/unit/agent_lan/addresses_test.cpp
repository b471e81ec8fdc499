// The addresses a computer offers for the LAN path and the VPN tests behind their order.

#include <gtest/gtest.h>

#include "agent/lan/addresses.h"

namespace dorv::agent::lan {
namespace {

struct NameCase {
  std::string text;
  bool vpn;
};

class VpnNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(VpnNames, WholeWordsInAnyCase) { EXPECT_EQ(vpnName(GetParam().text), GetParam().vpn) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Adapters, VpnNames,
    ::testing::Values(NameCase{"ZeroTier One [8056c2e21c000001] ZeroTier Virtual Port", true},
                      NameCase{"Ethernet 3 TAP-Windows Adapter V9", true},
                      NameCase{"wg0 WireGuard Tunnel", true},
                      NameCase{"Tailscale Tailscale Tunnel", true},
                      NameCase{"tun0 ", true},
                      NameCase{"OpenVPN Data Channel Offload", true},
                      NameCase{"Local Area Connection FortiClient Virtual Ethernet Adapter", true},
                      NameCase{"ppp12 RAS", true},
                      NameCase{"ztabc123 ", true},
                      NameCase{"PANGP Virtual Ethernet Adapter", true},
                      NameCase{"Ethernet 2 Intel(R) Ethernet Connection I219-V", false},
                      NameCase{"Wi-Fi Intel(R) Wi-Fi 6 AX201 160MHz", false},
                      NameCase{"Ethernet Realtek PCIe GbE Family Controller", false},
                      NameCase{"Tunnelbear-less laptop", false},
                      NameCase{"Stunning adapter", false},
                      NameCase{"vEthernet (WSL) Hyper-V Virtual Ethernet Adapter", false}));

TEST(VpnTypes, PppProprietaryVirtualAndTunnel) {
  for (uint32_t t : {23u, 53u, 131u}) EXPECT_TRUE(vpnType(t)) << t;
  for (uint32_t t : {6u, 71u, 24u, 144u}) EXPECT_FALSE(vpnType(t)) << t;
}

TEST(VpnIfaces, ByTypeOrNameAndTheIPv6IndexWhenThereIsNoIPv4One) {
  std::vector<plat::Adapter> list = {
      {.v4Index = 4, .v6Index = 4, .ifType = 6, .friendlyName = "Ethernet 2", .description = "Intel"},
      {.v4Index = 7, .v6Index = 7, .ifType = 53, .friendlyName = "Ethernet 5", .description = "Virtual"},
      {.v4Index = 0, .v6Index = 9, .ifType = 6, .friendlyName = "ZeroTier One", .description = "Port"},
  };
  auto map = vpnIfaces(list);
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->at(4));
  EXPECT_TRUE(map->at(7));
  EXPECT_TRUE(map->at(9));
  EXPECT_FALSE(vpnIfaces(std::nullopt)) << "an unreadable list is no map";
}

TEST(SharedRange, OneHundredSixtyFourSlashTen) {
  EXPECT_TRUE(inSharedRange("100.64.0.1"));
  EXPECT_TRUE(inSharedRange("100.127.255.254"));
  EXPECT_TRUE(inSharedRange("::ffff:100.100.1.1"));
  EXPECT_FALSE(inSharedRange("100.128.0.1"));
  EXPECT_FALSE(inSharedRange("100.63.255.255"));
  EXPECT_FALSE(inSharedRange("fd7a:115c:a1e0::1"));
}

plat::NetInterface iface(int index, std::vector<std::string> ips, bool up = true,
                         bool loopback = false, bool p2p = false) {
  plat::NetInterface n{.index = index, .name = "if" + std::to_string(index), .up = up,
                       .loopback = loopback, .p2p = p2p};
  for (auto& ip : ips) n.addrs.push_back({ip, 24});
  return n;
}

TEST(LanAddrs, IPv4ThenIPv6ThenVpnAddresses) {
  // Wi-Fi with IPv4 and IPv6 and a mesh VPN in the shared range: the order of the Part's example.
  std::vector<plat::NetInterface> ifs = {
      iface(3, {"100.101.102.103"}),
      iface(2, {"2001:db8::5", "192.168.1.20"}),
  };
  EXPECT_EQ(lanAddrs(ifs, std::nullopt),
            (std::vector<std::string>{"192.168.1.20", "2001:db8::5", "100.101.102.103"}));
}

TEST(LanAddrs, LeavesOutWhatNoPeerCanReach) {
  std::vector<plat::NetInterface> ifs = {
      iface(1, {"127.0.0.1", "::1"}, true, true),
      iface(2, {"169.254.3.3", "fe80::1", "224.0.0.251", "0.0.0.0", "::", "198.18.0.2"}),
      iface(3, {"198.18.0.9"}, /*up=*/false),
      iface(4, {"not an address"}),
  };
  EXPECT_EQ(lanAddrs(ifs, std::nullopt), (std::vector<std::string>{"198.18.0.2"}));
}

TEST(LanAddrs, AVpnAdapterGoesLastWhateverTheFamilyAndMappedIPv4CountsAsIPv4) {
  std::vector<plat::NetInterface> ifs = {
      iface(7, {"10.8.0.2", "fd00::2"}),
      iface(5, {"2001:db8::9"}),
      iface(4, {"::ffff:198.18.0.4"}),
  };
  std::map<int, bool> vpn = {{7, true}, {5, false}, {4, false}};
  EXPECT_EQ(lanAddrs(ifs, vpn),
            (std::vector<std::string>{"198.18.0.4", "2001:db8::9", "10.8.0.2", "fd00::2"}));
}

TEST(LanAddrs, SixteenAtMostInTheSystemsOrderWithinAGroup) {
  std::vector<plat::NetInterface> ifs;
  for (int i = 0; i < 10; ++i) ifs.push_back(iface(10 + i, {"2001:db8::" + std::to_string(i + 1)}));
  for (int i = 0; i < 10; ++i) ifs.push_back(iface(30 + i, {"198.18.1." + std::to_string(i + 1)}));
  auto addrs = lanAddrs(ifs, std::nullopt);
  ASSERT_EQ(addrs.size(), 16u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(addrs[i], "198.18.1." + std::to_string(i + 1));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(addrs[10 + i], "2001:db8::" + std::to_string(i + 1));
}

TEST(VpnLocal, VpnAdaptersAndPointToPointLinksEvenWhenDown) {
  std::vector<plat::NetInterface> ifs = {
      iface(2, {"198.18.0.2"}),
      iface(3, {"10.9.0.2"}, /*up=*/false, false, /*p2p=*/true),
      iface(7, {"10.8.0.2"}),
  };
  auto local = vpnLocal(ifs, std::map<int, bool>{{7, true}});
  EXPECT_FALSE(local.at("198.18.0.2"));
  EXPECT_TRUE(local.at("10.9.0.2"));
  EXPECT_TRUE(local.at("10.8.0.2"));
}

TEST(ViaVpn, TheSharedRangeAlwaysAndOtherwiseTheRoutesLocalAddress) {
  EXPECT_TRUE(viaVPN("100.64.1.1", {}));
  EXPECT_FALSE(viaVPN("127.0.0.1", {}));
  EXPECT_TRUE(viaVPN("127.0.0.1", {{"127.0.0.1", true}})) << "the route to loopback leaves from 127.0.0.1";
  EXPECT_FALSE(viaVPN("127.0.0.1", {{"127.0.0.1", false}}));
  EXPECT_FALSE(viaVPN("not an ip", {{"127.0.0.1", true}}));
}

}  // namespace
}  // namespace dorv::agent::lan
