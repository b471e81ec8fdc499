/*
 * Converts the two transport wrappers between structs and fixed-size byte strings, writing
 * integers byte by byte so the host's byte order does not matter. Both decoders check size and
 * signature before reading a field.
 */
#include "sim/usbip/bot_wire.h"

#include <algorithm>

namespace dorv::usbipsim {

namespace {

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads four bytes unchecked, so callers compare the size first.
bool hasSignature(ByteView b, const char* sig) { return std::equal(sig, sig + 4, b.begin()); }

}  // namespace

// All 16 CDB bytes are copied, and those beyond cdbLength stay zero if the caller left them so.
Bytes encodeCbw(const CommandBlock& c) {
  Bytes b(kCbwSize, 0);
  std::copy_n("USBC", 4, b.begin());
  putLe32(&b[4], c.tag);
  putLe32(&b[8], c.dataLength);
  b[12] = c.dataIn ? 0x80 : 0x00;
  b[13] = c.lun;
  b[14] = c.cdbLength;
  std::copy_n(c.cdb.begin(), 16, b.begin() + 15);
  return b;
}

std::optional<CommandBlock> decodeCbw(ByteView b) {
  if (b.size() != kCbwSize || !hasSignature(b, "USBC")) return std::nullopt;
  CommandBlock c;
  c.tag = le32(&b[4]);
  c.dataLength = le32(&b[8]);
  c.dataIn = (b[12] & 0x80) != 0;
  c.lun = b[13] & 0x0f;
  // Only the low five bits count: 0x2a gives a length of 10, while 0x20 gives 0 and is refused
  // below.
  c.cdbLength = b[14] & 0x1f;
  if (c.cdbLength < 1 || c.cdbLength > 16) return std::nullopt;
  std::copy_n(b.begin() + 15, 16, c.cdb.begin());
  return c;
}

Bytes encodeCsw(const CommandStatus& s) {
  Bytes b(kCswSize, 0);
  std::copy_n("USBS", 4, b.begin());
  putLe32(&b[4], s.tag);
  putLe32(&b[8], s.residue);
  b[12] = s.status;
  return b;
}

std::optional<CommandStatus> decodeCsw(ByteView b) {
  if (b.size() != kCswSize || !hasSignature(b, "USBS")) return std::nullopt;
  return CommandStatus{le32(&b[4]), le32(&b[8]), b[12]};
}

}  // namespace dorv::usbipsim
