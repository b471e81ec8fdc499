#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv::e2e {

using PublicKey = std::array<uint8_t, 32>;
// The 32 raw bytes of an X25519 private key (the content of `e2e.key`).
using PrivateKey = std::array<uint8_t, 32>;
using SharedSecret = std::array<uint8_t, 32>;

struct KeyPair {
  PrivateKey priv;
  PublicKey pub;
};

extern const Error kBadPublicKey;  // "E2E: bad public key"

// Decodes a public key from hexadecimal (either letter case); anything that is not exactly 32
// bytes is kBadPublicKey.
Result<PublicKey> ParsePub(std::string_view hex);

// A short form of a public key for people to compare ("ABCD-EFGH-IJKL-MNOP-QRST"); empty when
// `hex` does not decode to 32 bytes.
std::string Fingerprint(std::string_view hex);

// A fresh private key from the system's secure random source.
PrivateKey newPrivateKey();
Result<KeyPair> keyPairOf(const PrivateKey& priv);

// X25519 key agreement; fails on a low-order peer key (an all-zero shared secret).
Result<SharedSecret> agree(const PrivateKey& own, const PublicKey& peer);

}  // namespace dorv::e2e
