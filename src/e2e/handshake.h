#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/async.h"
#include "e2e/conn.h"
#include "e2e/key_schedule.h"
#include "e2e/keys.h"
#include "net/stream.h"

namespace dorv::e2e {

// The first 8 bytes from the other side are not the magic: it sends plain USB/IP.
extern const Error kNotEncrypting;  // "E2E handshake: the other side does not encrypt"

// For the whole exchange (taken through timing::scaled).
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
// The magic followed by the sender's ephemeral public key.
inline constexpr size_t kHelloSize = kMagic.size() + sizeof(PublicKey);

// Authenticates both long-term keys, binds the session keys to `session` and returns the
// encrypted stream. The importer is the initiator, the exporter the responder. With `confirm`,
// the initiator sends an empty record and the responder must open it before answering with
// one of its own; a responder that cannot open it fails with (a wrap of) kKeyMismatch. On
// failure the caller still holds `stream` and closes it; a bad `peerHex` fails with
// kBadPublicKey before anything is sent.
Task<Result<std::unique_ptr<Conn>>> handshake(std::shared_ptr<net::Stream> stream,
                                              PrivateKey own, std::string peerHex,
                                              std::string session, Role role,
                                              bool confirm = true);

// `handshake` with a given ephemeral key instead of a fresh one, so that known-answer tests
// can pin the bytes on the wire. Nothing else may use it: a reused ephemeral key reuses the
// session keys.
Task<Result<std::unique_ptr<Conn>>> handshakeWithEphemeral(std::shared_ptr<net::Stream> stream,
                                                           PrivateKey own, std::string peerHex,
                                                           std::string session, Role role,
                                                           bool confirm, PrivateKey ephemeral);

}  // namespace dorv::e2e
