#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "e2e/keys.h"

namespace dorv::e2e {

enum class Role { initiator, responder };

// Starts every hello and the transcript.
inline constexpr std::string_view kMagic = "DORVE2E1";

// The 18-byte HKDF info of the session keys; changing it changes the wire format.
inline constexpr std::string_view kKeyLabel = "DORV-E2E-SESSION-1";
static_assert(kKeyLabel.size() == 18);

// Bytes 0-31: the key from initiator to responder; 32-63: from responder to initiator.
using SessionKeys = std::array<uint8_t, 64>;

struct HandshakeKeys {
  Role role;
  KeyPair ownStatic;
  KeyPair ownEphemeral;
  PublicKey peerStatic;
  PublicKey peerEphemeral;
};

// The four X25519 agreements between both sides' static and ephemeral keys, fed to HKDF-SHA-256
// salted with the hash of the transcript (both sides' public keys and the session id). Fails
// with the agreements' joined errors when a peer key is of low order.
Result<SessionKeys> deriveSessionKeys(const HandshakeKeys& keys, std::string_view session);

}  // namespace dorv::e2e
