#pragma once

// The few multicast DNS messages neighbours exchange: a PTR query for "_dorv._tcp.local" and
// an announcement of one instance (its neighbour id) with a PTR and an SRV record carrying the
// LAN listener's port. The parser is pure and takes untrusted bytes: names may be compressed,
// and every length and pointer is checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::agent::mdns {

inline constexpr std::string_view kService = "_dorv._tcp.local";
inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";
inline constexpr uint32_t kAnnounceTtl = 120;

extern const Error kMalformed;  // "mdns: malformed"

// One instance announced in a response.
struct MdnsRec {
  std::string id;
  int port = 0;
  uint32_t ttl = 0;
};

struct Parsed {
  bool queryForUs = false;  // a query asking for our service
  std::vector<MdnsRec> records;
};

std::vector<uint8_t> mdnsQuery();
std::vector<uint8_t> mdnsAnnounce(std::string_view id, uint16_t port, uint32_t ttl);
// Appends `name` in label form, without compression.
void mdnsName(std::vector<uint8_t>& buf, std::string_view name);

struct Name {
  std::string text;  // labels joined by ".", lower-cased
  size_t next = 0;   // just after the name where it started
};
Result<Name> readName(ByteView packet, size_t offset);

Result<Parsed> mdnsParse(ByteView packet);

}  // namespace dorv::agent::mdns
