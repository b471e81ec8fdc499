/*
 * Frames one record: a big-endian length, then the sealed bytes that this length counts.
 */
#include "e2e/record.h"

namespace dorv::e2e {

Error sealRecord(Aead& aead, uint64_t counter, ByteView plain, uint8_t* out) {
  auto len = static_cast<uint32_t>(plain.size() + Aead::kTagSize);
  out[0] = static_cast<uint8_t>(len >> 24);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  // The header must be filled before this call, which authenticates those four bytes along with
  // the plaintext.
  return aead.seal(counter, ByteView(out, kRecordHeaderSize), plain, out + kRecordHeaderSize);
}

uint32_t sealedLength(const uint8_t* header) {
  uint32_t len = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 |
                 uint32_t(header[3]);
  return len < kMinRecordLength || len > kMaxRecordLength ? 0 : len;
}

}  // namespace dorv::e2e
