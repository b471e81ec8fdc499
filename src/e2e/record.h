#pragma once

// One record of the encrypted stream, made and checked without I/O.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "e2e/aead.h"

namespace dorv::e2e {

// A record: L (4 bytes, big-endian) = plaintext length + tag size, then the AES-256-GCM output
// of the plaintext, with the 4 length bytes as additional data.
inline constexpr size_t kRecordHeaderSize = 4;
inline constexpr size_t kMaxRecordPlaintext = 262144;
inline constexpr uint32_t kMinRecordLength = Aead::kTagSize;
inline constexpr uint32_t kMaxRecordLength = kMaxRecordPlaintext + Aead::kTagSize;

// Writes the record of `plain` to `out`, which has room for
// kRecordHeaderSize + plain.size() + Aead::kTagSize bytes.
Error sealRecord(Aead& aead, uint64_t counter, ByteView plain, uint8_t* out);

// The L of a record header; 0 when it is out of range, which refuses the record.
uint32_t sealedLength(const uint8_t* header);

}  // namespace dorv::e2e
