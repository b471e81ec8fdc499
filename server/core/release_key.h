#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::server {

// The Ed25519 key that signs release manifests, read from a PEM file the operator keeps.
class ReleaseKey {
 public:
  ~ReleaseKey();
  static Result<std::unique_ptr<ReleaseKey>> load(const std::string& pemFile);

  // Pure Ed25519 over `message`, as standard Base64.
  Result<std::string> sign(ByteView message) const;
  // The 32-byte public key as standard Base64: what agents build in to verify releases.
  std::string publicBase64() const;

 private:
  struct Key;
  explicit ReleaseKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Makes a new key into `pemFile` (owner-only) unless the file exists; never overwrites.
Error createReleaseKey(const std::string& pemFile);

}  // namespace dorv::server
