#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace dorv {

using Sha256Digest = std::array<uint8_t, 32>;

// Fills `out` from the system's secure random source; aborts the process when that source
// fails, since nothing the system does is safe without it.
void randomFill(std::span<uint8_t> out);
Bytes randomBytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal characters.
std::string randomHex(size_t n);

Sha256Digest sha256(ByteView data);
std::string sha256Hex(ByteView data);

// Incremental SHA-256 for streams and files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Compares in time independent of where the inputs differ.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace dorv
