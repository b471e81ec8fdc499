#pragma once

// Values fixed when the product is built: the agent's version, the maker's servers and the labels
// that bind signatures and probe tokens to this product. Everything that differs between builds
// of the product lives here and nowhere else.

#include <array>
#include <string_view>
#include <utility>

namespace dorv::proto {

// The agent's version (major.minor.patch); set by the build, in build_identity.cpp.
extern const std::string_view kVersion;

inline constexpr std::string_view kDefaultServer = "https://link.linkvane.com";
inline constexpr std::string_view kFailoverServer = "https://link2.linkvane.com";
inline constexpr std::string_view kThirdServer = "https://usb.kestram.com";

// Tried in this order after the configured server when that one is the maker's own.
inline constexpr std::array<std::string_view, 3> kBuiltinServers = {kDefaultServer, kFailoverServer,
                                                                    kThirdServer};

// Host names of earlier releases; computers configured with one fail over to the failover server.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLegacyHosts = {{
    {"dorv.kestram.com", kFailoverServer},
    {"dorv.kestram.net", kFailoverServer},
    {"usb.linkvane.com", kFailoverServer},
}};

// Prefix of the probe token hash, the zero byte included; the same on every agent.
inline constexpr std::string_view kProbeLabel{"dorv-probe\0", 11};

// Prefix of the hardware id hash, the zero byte included; the same on every agent.
inline constexpr std::string_view kHardwareLabel{"dorv-hw\0", 8};

}  // namespace dorv::proto
