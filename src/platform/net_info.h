#pragma once

// M. Network interfaces and adapters: the addresses the LAN path announces and listens on, and
// the adapter types and names that tell a VPN tunnel apart. A backend reports only the
// interfaces of the computer it stands for, never those of a machine hosting a simulation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

struct IfAddr {
  std::string ip;
  int prefix = 0;
};

struct NetInterface {
  int index = 0;
  std::string name;
  bool up = false, loopback = false, multicast = false, p2p = false;
  std::vector<IfAddr> addrs;
};

// What GetAdaptersAddresses says of an interface: its type (IF_TYPE_*, 53 = virtual,
// 6 = ethernet) and its names, used to recognise VPN adapters.
struct Adapter {
  uint32_t v4Index = 0, v6Index = 0, ifType = 0;
  std::string name, friendlyName, description;
};

class NetInfo {
 public:
  virtual ~NetInfo() = default;
  virtual Result<std::vector<NetInterface>> interfaces() = 0;
  // Absent when the adapter list could not be read.
  virtual Result<std::optional<std::vector<Adapter>>> adapters() = 0;
  // The IPv4 ranges of networks whose neighbours mDNS looks for: the private ones.
  virtual std::vector<IfAddr> lanRanges() const {
    return {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}};
  }
};

}  // namespace dorv::plat
