// The simulated computer's network: a description by default, the real interfaces only inside
// the test network namespace the world names.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <deque>

#include "platform/sim/sim_net_info.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

TEST(SimNetInfo, DescribedNetwork) {
  testing::SimWorld pc;
  NetInfo& net = *pc.host().net;
  auto none = net.interfaces();
  ASSERT_TRUE(none) << none.error().message();
  // A world that describes no network gives a successful, empty list, which callers can tell apart
  // from the failures in the next test.
  EXPECT_TRUE(none->empty());

  pc.setState("netifs.json",
              {{"interfaces",
                {{{"index", 2}, {"name", "eth0"}, {"multicast", true}, {"addrs", {{{"ip", "198.18.0.1"}, {"prefix", 24}}}}},
                 {{"index", 5}, {"name", "wg0"}, {"p2p", true}, {"multicast", false}}}},
               {"adapters", {{{"name", "wg0"}, {"v4Index", 5}, {"ifType", 53}, {"description", "WireGuard Tunnel"}}}}});
  auto ifs = net.interfaces();
  ASSERT_TRUE(ifs);
  ASSERT_EQ(ifs->size(), 2u);
  EXPECT_EQ((*ifs)[0].name, "eth0");
  // The description of eth0 has no "up" key, so a missing key counts as up.
  EXPECT_TRUE((*ifs)[0].up);
  EXPECT_FALSE((*ifs)[0].multicast) << "a description is no link to send mDNS on";
  ASSERT_EQ((*ifs)[0].addrs.size(), 1u);
  EXPECT_EQ((*ifs)[0].addrs[0].ip, "198.18.0.1");
  EXPECT_EQ((*ifs)[0].addrs[0].prefix, 24);
  EXPECT_TRUE((*ifs)[1].p2p);
  auto adapters = net.adapters();
  // Two layers are checked: the outer result says whether the call worked, the inner optional
  // whether there is an adapter table at all. Hence the double star below.
  ASSERT_TRUE(adapters && *adapters);
  ASSERT_EQ((*adapters)->size(), 1u);
  EXPECT_EQ((**adapters)[0].ifType, 53u);
  EXPECT_EQ((**adapters)[0].friendlyName, "wg0");

  // Null differs from an empty list: the call still succeeds, but the optional inside holds
  // nothing.
  pc.editState("netifs.json", [](auto& d) { d["adapters"] = nullptr; });
  adapters = net.adapters();
  ASSERT_TRUE(adapters);
  EXPECT_FALSE(adapters->has_value());
}

// A world that says it runs in a namespace this process is not inside reports nothing of the
// machine: the call fails instead.
TEST(SimNetInfo, NamespaceWorldOutsideItsNamespaceFails) {
  testing::SimWorld pc;
  // The pid in the name makes it very unlikely that a namespace of that name exists on the machine
  // running the test.
  pc.setState("netifs.json", {{"netns", "dorv-absent-" + std::to_string(::getpid())}});
  auto ifs = pc.host().net->interfaces();
  ASSERT_FALSE(ifs);
  EXPECT_NE(ifs.error().message().find("network namespace"), std::string::npos) << ifs.error().message();
  EXPECT_FALSE(pc.host().net->adapters());

  // Joined to a directory, this name could climb to the process's own namespace, which would count
  // as being inside. It has to fail on its form, with a message of its own.
  pc.setState("netifs.json", {{"netns", "../../proc/self/ns/net"}});
  ifs = pc.host().net->interfaces();
  ASSERT_FALSE(ifs);
  EXPECT_NE(ifs.error().message().find("bad network namespace name"), std::string::npos) << ifs.error().message();

  EXPECT_FALSE(sim::checkInsideNamespace("/proc/self/ns/net"));
  // The uts handle exists but is a different namespace object from our network one, so the
  // mismatch is tested without creating a second network namespace.
  Error other = sim::checkInsideNamespace("/proc/self/ns/uts");
  ASSERT_TRUE(other);
  EXPECT_NE(other.message().find("outside it"), std::string::npos) << other.message();
}

// A getifaddrs list built by hand, as the kernel gives it inside a test namespace.
class FakeIfaddrs {
 public:
  // With AF_UNSPEC the address and mask stay null, like a link entry; with another family both
  // texts must be given. The name is kept as a pointer, so it must outlive the list.
  void add(const char* name, unsigned flags, int family = AF_UNSPEC, const char* ip = nullptr, const char* mask = nullptr) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    if (family != AF_UNSPEC) {
      e.ifa_addr = address(family, ip);
      e.ifa_netmask = address(family, mask);
    }
    // The previous entry is linked to the new one, whose own next pointer stays null and ends the
    // list. The first entry has no predecessor, and size minus 2 would wrap around.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  sockaddr* address(int family, const char* text) {
    sockaddr_storage& s = addrs_.emplace_back();
    s.ss_family = static_cast<sa_family_t>(family);
    // The address bytes sit at different offsets in the IPv4 and IPv6 structures, so the family
    // picks where inet_pton writes.
    void* raw = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&s)->sin_addr)
                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr);
    EXPECT_EQ(::inet_pton(family, text, raw), 1) << text;
    return reinterpret_cast<sockaddr*>(&s);
  }

  // Deques, because adding at the end never moves existing elements. The entries point at each
  // other and into addrs_, and a growing vector would leave those pointers dangling.
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_storage> addrs_;
};

TEST(SimNetInfo, InterfacesOfAnAddressList) {
  FakeIfaddrs list;
  list.add("lo", IFF_UP | IFF_LOOPBACK, AF_INET, "127.0.0.1", "255.0.0.0");
  list.add("veth-a", IFF_UP | IFF_MULTICAST);  // the link entry, no IP address
  list.add("veth-a", IFF_UP | IFF_MULTICAST, AF_INET, "198.18.0.2", "255.255.255.0");
  list.add("veth-a", IFF_UP | IFF_MULTICAST, AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::");
  list.add("tun0", IFF_POINTOPOINT, AF_INET, "198.19.0.1", "255.255.255.255");
  auto ifs = sim::interfacesOf(list.head());
  // Five entries fold into three interfaces, since the three veth-a entries share a name. The link
  // entry adds no address, so veth-a ends up with two.
  ASSERT_EQ(ifs.size(), 3u);
  EXPECT_TRUE(ifs[0].loopback);
  EXPECT_EQ(ifs[0].addrs[0].prefix, 8);
  EXPECT_EQ(ifs[1].name, "veth-a");
  EXPECT_TRUE(ifs[1].up && ifs[1].multicast && !ifs[1].p2p);
  ASSERT_EQ(ifs[1].addrs.size(), 2u);
  EXPECT_EQ(ifs[1].addrs[0].ip, "198.18.0.2");
  EXPECT_EQ(ifs[1].addrs[0].prefix, 24);
  EXPECT_EQ(ifs[1].addrs[1].ip, "fe80::1");
  EXPECT_EQ(ifs[1].addrs[1].prefix, 64);
  EXPECT_TRUE(ifs[2].p2p);
  EXPECT_FALSE(ifs[2].up);
  EXPECT_EQ(ifs[2].addrs[0].prefix, 32);
}

}  // namespace
}  // namespace dorv::plat
