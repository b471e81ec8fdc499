// A datagram on UDP 5353 from any neighbour: the parser must reject or read it without running
// past the packet, however its names point. What it takes out re-encodes to the same record,
// and a name read at any offset ends inside the packet within the label limits.

#include "agent/mdns/mdns_wire.h"
#include "fuzz_input.h"

using namespace dorv;
using namespace dorv::agent::mdns;
using dorv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView packet(data, size);
  if (size > 0) {
    auto name = readName(packet, data[0] % size);
    // 33 labels of 63 bytes and the dots between them.
    if (name) require(name->next <= size && name->text.size() <= 33 * 64);
  }
  auto parsed = mdnsParse(packet);
  if (!parsed) return 0;
  for (const auto& r : parsed->records) {
    require(r.id.size() == 16 && r.port >= 0 && r.port <= 65535);
    auto again = mdnsParse(mdnsAnnounce(r.id, static_cast<uint16_t>(r.port), r.ttl));
    require(again && again->records.size() == 1 && again->records[0].id == r.id &&
            again->records[0].port == r.port && again->records[0].ttl == r.ttl);
  }
  return 0;
}
