/*
 * Turns a plain stream into an encrypted Conn. Keys are loaded first, so a bad key fails before
 * anything is written; then the hellos carry the ephemeral keys across, and the 64 derived bytes
 * become one cipher per direction. With `confirm`, empty records then show that the keys match. A
 * single deadline covers everything from the first hello to the last confirmation record.
 */
#include "e2e/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>

#include "base/clock.h"

namespace dorv::e2e {

const Error kNotEncrypting = Error::make("E2E handshake: the other side does not encrypt");

namespace {

using Hello = std::array<uint8_t, kHelloSize>;

// Puts every cause under one prefix; kNotEncrypting is returned without it because its text
// already has it.
Error failed(const Error& cause) { return Error::wrap("E2E handshake", cause); }

// Fills the array exactly: 8 magic bytes, then the 32-byte key at offset 8, 40 in all.
Hello helloOf(const PublicKey& ephemeral) {
  Hello h;
  auto end = std::copy(kMagic.begin(), kMagic.end(), h.begin());
  std::copy(ephemeral.begin(), ephemeral.end(), end);
  return h;
}

// Reads the other side's hello and returns its ephemeral key. The magic is checked as soon as
// it arrives, so a plain USB/IP client is refused before anything is answered.
Task<Result<PublicKey>> readHello(net::Stream& s) {
  std::array<uint8_t, kMagic.size()> magic;
  if (auto err = co_await net::readFull(s, magic)) co_return failed(err);
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) co_return kNotEncrypting;
  PublicKey ephemeral;
  if (auto err = co_await net::readFull(s, ephemeral)) co_return failed(err);
  co_return ephemeral;
}

// The initiator speaks first; the responder answers only a hello that carries the magic.
Task<Result<PublicKey>> exchangeHellos(net::Stream& s, Hello mine, Role role) {
  // The two sides must hold different roles: two responders would both wait in readHello until the
  // deadline.
  if (role == Role::initiator) {
    if (auto err = co_await s.write(mine)) co_return failed(err);
    co_return co_await readHello(s);
  }
  auto theirs = co_await readHello(s);
  if (!theirs) co_return theirs;
  if (auto err = co_await s.write(mine)) co_return failed(err);
  co_return theirs;
}

// Clears the handshake's deadline however the handshake ends.
struct DeadlineScope {
  net::Stream& stream;
  explicit DeadlineScope(net::Stream& s) : stream(s) {
    // One absolute instant rather than a limit per read, so a peer that sends slowly does not
    // extend it.
    stream.setDeadline(timing::now() + timing::scaled(kHandshakeTimeout));
  }
  ~DeadlineScope() { stream.setDeadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
};

// The initiator returns once its record is sent and does not wait for the answer. That answer is
// still the first record its Conn reads: it opens to zero bytes, so readSome goes on to the next
// one, and if it fails readSome reports kKeyMismatch.
Task<Error> confirmKeys(Conn& conn, Role role) {
  if (role == Role::responder) {
    // `next` is called directly, without readSome's change of a first-record failure to
    // kKeyMismatch, so the change is made here.
    auto err = (co_await conn.next()).error();
    if (err.is(kRecordFailure)) co_return failed(kKeyMismatch);
    if (err) co_return failed(err);
  }
  if (auto err = co_await conn.seal({})) co_return failed(err);
  co_return Error();
}

}  // namespace

Task<Result<std::unique_ptr<Conn>>> handshakeWithEphemeral(std::shared_ptr<net::Stream> stream,
                                                           PrivateKey own, std::string peerHex,
                                                           std::string session, Role role,
                                                           bool confirm, PrivateKey ephemeral) {
  auto peerStatic = ParsePub(peerHex);
  if (!peerStatic) co_return peerStatic.error();
  auto ownStatic = keyPairOf(own);
  if (!ownStatic) co_return failed(ownStatic.error());
  auto ownEphemeral = keyPairOf(ephemeral);
  if (!ownEphemeral) co_return failed(ownEphemeral.error());

  DeadlineScope deadline(*stream);
  auto peerEphemeral = co_await exchangeHellos(*stream, helloOf(ownEphemeral->pub), role);
  if (!peerEphemeral) co_return peerEphemeral.error();

  auto keys = deriveSessionKeys({role, *ownStatic, *ownEphemeral, *peerStatic, *peerEphemeral},
                                session);
  OPENSSL_cleanse(ownEphemeral->priv.data(), ownEphemeral->priv.size());
  if (!keys) co_return failed(keys.error());
  auto toResponder = gcm(std::span<const uint8_t, 32>(keys->data(), 32));
  auto toInitiator = gcm(std::span<const uint8_t, 32>(keys->data() + 32, 32));
  // Wiped once both ciphers are made and before their errors are checked, so neither return skips
  // it.
  OPENSSL_cleanse(keys->data(), keys->size());
  if (!toResponder) co_return failed(toResponder.error());
  if (!toInitiator) co_return failed(toInitiator.error());

  // The sides use the ciphers crosswise: the initiator reads with toInitiator and writes with
  // toResponder, the responder the reverse. `stream` is copied, not moved, since `deadline` still
  // needs it when a failed confirmation has destroyed `conn`.
  bool initiator = role == Role::initiator;
  auto conn = std::make_unique<Conn>(stream, std::move(initiator ? *toInitiator : *toResponder),
                                     std::move(initiator ? *toResponder : *toInitiator),
                                     co_await asio::this_coro::executor);
  if (confirm) {
    if (auto err = co_await confirmKeys(*conn, role)) co_return err;
  }
  co_return std::move(conn);
}

Task<Result<std::unique_ptr<Conn>>> handshake(std::shared_ptr<net::Stream> stream,
                                              PrivateKey own, std::string peerHex,
                                              std::string session, Role role, bool confirm) {
  co_return co_await handshakeWithEphemeral(std::move(stream), own, std::move(peerHex),
                                            std::move(session), role, confirm, newPrivateKey());
}

}  // namespace dorv::e2e
