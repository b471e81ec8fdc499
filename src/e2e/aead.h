#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::e2e {

// AES-256-GCM with the records' nonces: 4 zero bytes, then a record counter as 8 bytes
// big-endian. One instance serves one direction; it is not thread-safe.
class Aead {
 public:
  static constexpr size_t kTagSize = 16;

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Writes the ciphertext of `plain` followed by the tag to `out` (plain.size() + kTagSize
  // bytes).
  Error seal(uint64_t counter, ByteView aad, ByteView plain, uint8_t* out);
  // Writes the plaintext of `sealed` to `out` (sealed.size() - kTagSize bytes); false when
  // the record does not authenticate, and then `out` holds nothing the caller may use. `out`
  // may be `sealed` itself.
  bool open(uint64_t counter, ByteView aad, ByteView sealed, uint8_t* out);

 private:
  friend Result<Aead> gcm(std::span<const uint8_t, 32> key);
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<Aead> gcm(std::span<const uint8_t, 32> key);

}  // namespace dorv::e2e
