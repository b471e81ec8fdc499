/*
 * Answers network queries from a JSON description that is read on each call. If the description
 * names a network namespace, the interfaces come from the kernel instead, after a check that this
 * process is inside that namespace. The adapter list builds on the same choice: it is either the
 * described entries alone or one adapter per real interface with the described fields laid over
 * it.
 */
#include "platform/sim/sim_net_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/sim/errno_error.h"
#include "platform/sim/json_util.h"

namespace dorv::plat::sim {

namespace {

constexpr const char* kNetInfoFile = "netifs.json";

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  size_t n = mask->sa_family == AF_INET ? 4 : 16;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// Expects an IPv4 or IPv6 address, since whatever is not AF_INET is read as a sockaddr_in6.
// interfacesOf skips the other families before calling this.
std::optional<std::string> ipText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = a->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  if (!::inet_ntop(a->sa_family, raw, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

// Missing fields take defaults: {"name":"eth0"} alone describes an interface that is up, has index
// 0 and has no addresses.
NetInterface described(const json& i) {
  NetInterface n{valueOr(i, "index", 0),
                 valueOr<std::string>(i, "name", ""),
                 valueOr(i, "up", true),
                 valueOr(i, "loopback", false),
                 // Nothing described is a real link: mDNS may only go where a test made one.
                 false,
                 valueOr(i, "p2p", false),
                 {}};
  if (const json* addrs = findFold(i, "addrs"); addrs && addrs->is_array()) {
    for (const auto& a : *addrs) n.addrs.push_back({valueOr<std::string>(a, "ip", ""), valueOr(a, "prefix", 0)});
  }
  return n;
}

// The name is passed in because the namespace form takes it from the real interface. It also
// stands in for a missing "friendly".
Adapter describedAdapter(const json& a, const std::string& name) {
  return {valueOr<uint32_t>(a, "v4Index", 0), valueOr<uint32_t>(a, "v6Index", 0), valueOr<uint32_t>(a, "ifType", 6),
          name, valueOr<std::string>(a, "friendly", name), valueOr<std::string>(a, "description", "")};
}

// A missing and an empty "netns" both mean that the world is only described.
std::optional<std::string> namespaceOf(const json& doc) {
  std::string ns = valueOr<std::string>(doc, "netns", "");
  if (ns.empty()) return std::nullopt;
  return ns;
}

// The interfaces of the namespace this world runs in, after making sure it is that namespace.
Result<std::vector<NetInterface>> namespaceInterfaces(const std::string& ns) {
  // The name becomes one path component under /run/netns; a slash or a dot name would make the
  // path point elsewhere.
  if (ns.find('/') != std::string::npos || ns == "." || ns == "..") {
    return Error::make("netifs.json: bad network namespace name \"" + ns + "\"");
  }
  // Must come before getifaddrs, which lists the interfaces of whatever namespace the process is
  // in.
  if (Error e = checkInsideNamespace("/run/netns/" + ns)) return e;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errnoError("getifaddrs", errno);
  auto out = interfacesOf(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<NetInterface> interfacesOf(const ifaddrs* list) {
  std::vector<NetInterface> out;
  // getifaddrs gives one entry per address, so names repeat. An eth0 with a link-layer, an IPv4
  // and an IPv6 entry becomes one interface with two addresses.
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == a->ifa_name; });
    if (it == out.end()) {
      unsigned flags = a->ifa_flags;
      out.push_back({static_cast<int>(::if_nametoindex(a->ifa_name)), a->ifa_name, (flags & IFF_UP) != 0,
                     (flags & IFF_LOOPBACK) != 0, (flags & IFF_MULTICAST) != 0, (flags & IFF_POINTOPOINT) != 0, {}});
      // push_back may move the vector's storage, so the iterator has to be taken again.
      it = out.end() - 1;
    }
    // Checked only after the interface was added, so an interface without an IP address is still
    // listed.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    if (auto ip = ipText(a->ifa_addr)) it->addrs.push_back({*ip, prefixOf(a->ifa_netmask)});
  }
  return out;
}

Error checkInsideNamespace(const std::string& nsFile) {
  struct stat want{}, mine{};
  if (::stat(nsFile.c_str(), &want) != 0) {
    return errnoError("network namespace " + nsFile + " of the simulated computer", errno);
  }
  if (::stat("/proc/self/ns/net", &mine) != 0) return errnoError("own network namespace", errno);
  // Device and inode together identify a namespace. stat follows the link in /proc, so both calls
  // describe the namespace itself and not the path that leads to it.
  if (want.st_dev != mine.st_dev || want.st_ino != mine.st_ino) {
    return Error::make("the simulated computer runs in network namespace " + nsFile +
                       " but this process is outside it; its interfaces are not the computer's");
  }
  return {};
}

Result<std::vector<NetInterface>> SimNetInfo::interfaces() {
  auto doc = world_.read(kNetInfoFile, json::object());
  if (!doc) return doc.error();
  // With a namespace set, the described "interfaces" are ignored.
  if (auto ns = namespaceOf(*doc)) return namespaceInterfaces(*ns);
  std::vector<NetInterface> out;
  if (const json* list = findFold(*doc, "interfaces"); list && list->is_array()) {
    for (const auto& i : *list) out.push_back(described(i));
  }
  return out;
}

std::vector<IfAddr> SimNetInfo::lanRanges() const {
  auto ranges = NetInfo::lanRanges();
  ranges.push_back({"198.18.0.0", 15});  // what the test namespaces use
  return ranges;
}

Result<std::optional<std::vector<Adapter>>> SimNetInfo::adapters() {
  auto doc = world_.read(kNetInfoFile, json::object());
  if (!doc) return doc.error();
  const json* list = findFold(*doc, "adapters");
  // An explicit null gives a successful result holding no list. A missing "adapters" differs: it
  // counts as an empty overlay and still gives a list.
  if (list && list->is_null()) return std::optional<std::vector<Adapter>>();
  // A named local, because `overlay` is a reference and needs an array that lives until the end of
  // the function.
  const json none = json::array();
  const json& overlay = list && list->is_array() ? *list : none;
  std::vector<Adapter> out;
  if (auto ns = namespaceOf(*doc)) {
    auto ifs = namespaceInterfaces(*ns);
    if (!ifs) return ifs.error();
    for (const auto& i : *ifs) {
      auto match = std::find_if(overlay.begin(), overlay.end(),
                                [&](const json& a) { return valueOr<std::string>(a, "name", "") == i.name; });
      json base = {{"v4Index", i.index}, {"v6Index", i.index}, {"ifType", i.loopback ? 24 : 6}};
      // Described fields win over the derived ones. For a real wg0 with index 3, an entry with
      // only the name and "ifType":53 gives both indexes 3 and type 53.
      if (match != overlay.end()) base.update(*match);
      out.push_back(describedAdapter(base, i.name));
    }
    return std::optional(out);
  }
  for (const auto& a : overlay) out.push_back(describedAdapter(a, valueOr<std::string>(a, "name", "")));
  return std::optional(out);
}

}  // namespace dorv::plat::sim
