/*
 * Builds two views of the machine's network adapters from one Windows query. The query hands back
 * a byte buffer holding a linked list, which both public methods walk through its Next pointers,
 * copying what they need into owned strings and numbers. They differ on failure: one passes the
 * error on, the other answers with an empty optional.
 */
#include "platform/win32/net_info.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "base/utf16_win32.h"

namespace dorv::plat::win32 {

namespace {

// The adapter list in the buffer GetAdaptersAddresses filled; the list grows between the size
// query and the read when an adapter appears, so the read is retried a few times.
Result<std::vector<char>> readAdapterList() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    // On overflow the call writes the needed size into size, so the next round resizes to that.
    ULONG st = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (st == ERROR_SUCCESS) return buf;
    // Having no adapters is a success: the empty buffer makes firstAdapter return null and the
    // walks end at once.
    if (st == ERROR_NO_DATA) return std::vector<char>();
    if (st != ERROR_BUFFER_OVERFLOW) return winError("list network adapters", st);
  }
  return winError("list network adapters", ERROR_BUFFER_OVERFLOW);
}

// The list's pointers lead into buf itself, so it must stay alive and unresized during a walk.
const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

std::string ipText(const SOCKADDR* a) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any family but AF_INET is read as IPv6, so callers filter the family first.
  const void* raw = a->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return ::inet_ntop(a->sa_family, raw, text, sizeof text) ? std::string(text) : std::string();
}

NetInterface interfaceOf(const IP_ADAPTER_ADDRESSES& a) {
  NetInterface n;
  // IfIndex is 0 on an adapter without IPv4: with 0 and 12 the index becomes 12.
  n.index = static_cast<int>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
  n.name = a.FriendlyName ? narrow(a.FriendlyName) : std::string();
  n.up = a.OperStatus == IfOperStatusUp;
  n.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  n.multicast = (a.Flags & IP_ADAPTER_NO_MULTICAST) == 0;
  n.p2p = a.IfType == IF_TYPE_PPP || a.IfType == IF_TYPE_TUNNEL;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u; u = u->Next) {
    const SOCKADDR* sa = u->Address.lpSockaddr;
    if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    std::string ip = ipText(sa);
    if (!ip.empty()) n.addrs.push_back({ip, static_cast<int>(u->OnLinkPrefixLength)});
  }
  return n;
}

}  // namespace

Result<std::vector<NetInterface>> WinNetInfo::interfaces() {
  auto buf = readAdapterList();
  if (!buf) return buf.error();
  std::vector<NetInterface> out;
  for (const IP_ADAPTER_ADDRESSES* a = firstAdapter(*buf); a; a = a->Next) out.push_back(interfaceOf(*a));
  return out;
}

Result<std::optional<std::vector<Adapter>>> WinNetInfo::adapters() {
  auto buf = readAdapterList();
  // A failed query counts as a successful result without a list, which differs from a list with no
  // entries.
  if (!buf) return std::optional<std::vector<Adapter>>();
  std::vector<Adapter> out;
  for (const IP_ADAPTER_ADDRESSES* a = firstAdapter(*buf); a; a = a->Next) {
    out.push_back({a->IfIndex, a->Ipv6IfIndex, a->IfType, a->AdapterName ? a->AdapterName : "",
                   a->FriendlyName ? narrow(a->FriendlyName) : "", a->Description ? narrow(a->Description) : ""});
  }
  return std::optional(std::move(out));
}

}  // namespace dorv::plat::win32
