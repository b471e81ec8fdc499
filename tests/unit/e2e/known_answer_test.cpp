// Fixed keys give fixed bytes on the wire. The vectors were computed independently of this
// code; if this test fails, the wire format changed and agents of different versions would no
// longer understand each other.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/handshake.h"
#include "e2e/key_schedule.h"
#include "link.h"
#include "support/run_task.h"

namespace dorv::e2e {
namespace {

using dorv::testing::makeLink;
using dorv::testing::runTask;

// Gives typed access to the JSON file of vectors. Byte strings are stored as hex, and a missing
// name makes at() throw, which fails the test that asked for it.
struct Vectors {
  nlohmann::json j;

  Bytes bytes(const std::string& key) const { return *hexDecode(j.at(key).get<std::string>()); }
  // For entries that are arrays, such as a side's records in the order they are sent.
  Bytes bytes(const std::string& key, size_t index) const {
    return *hexDecode(j.at(key).at(index).get<std::string>());
  }
  // The entry must decode to exactly the size of a PrivateKey, because the copy goes by the length
  // of the decoded bytes.
  PrivateKey privateKey(const std::string& key) const {
    PrivateKey k;
    auto b = bytes(key);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  }
  std::string session() const { return j.at("session").get<std::string>(); }
};

// The path is a macro supplied by the build, and each test parses the file afresh.
Vectors load() {
  std::ifstream in(E2E_KNOWN_ANSWER_FILE);
  return {nlohmann::json::parse(in)};
}

TEST(KnownAnswer, KeySchedule) {
  auto v = load();
  // Ties the label in the code to the one the vectors were made with. If they differ, the derived
  // keys below cannot match either.
  EXPECT_EQ(asText(v.bytes("label")), kKeyLabel);
  auto si = keyPairOf(v.privateKey("initiator_static_private"));
  auto sr = keyPairOf(v.privateKey("responder_static_private"));
  auto ei = keyPairOf(v.privateKey("initiator_ephemeral_private"));
  auto er = keyPairOf(v.privateKey("responder_ephemeral_private"));
  ASSERT_TRUE(si && sr && ei && er);
  EXPECT_EQ(hexEncode(si->pub), hexEncode(v.bytes("initiator_static_public")));
  EXPECT_EQ(hexEncode(sr->pub), hexEncode(v.bytes("responder_static_public")));

  // Each side passes its own two key pairs and only the public halves of the peer's. The arguments
  // are mirrored, yet both sides must arrive at the same session keys.
  auto atInitiator = deriveSessionKeys({Role::initiator, *si, *ei, sr->pub, er->pub}, v.session());
  auto atResponder = deriveSessionKeys({Role::responder, *sr, *er, si->pub, ei->pub}, v.session());
  ASSERT_TRUE(atInitiator && atResponder);
  EXPECT_EQ(hexEncode(*atInitiator), hexEncode(v.bytes("session_keys")));
  EXPECT_EQ(hexEncode(*atResponder), hexEncode(v.bytes("session_keys")));
}

// A side's hello, confirmation and first record, as recorded on its way out.
void expectWrites(const testing::TapStream& tap, const Vectors& v, const std::string& side) {
  SCOPED_TRACE(side);
  // Exactly three writes are expected: hello, confirmation, data. The check comes first because
  // the lines below index all three; on failure it leaves only this function, and the caller
  // carries on.
  ASSERT_EQ(tap.writes.size(), 3u);
  EXPECT_EQ(hexEncode(tap.writes[0]), hexEncode(v.bytes(side + "_hello")));
  // Record 0 is the empty confirmation and record 1 the plaintext, so the file's record index is
  // one behind the write index.
  EXPECT_EQ(hexEncode(tap.writes[1]), hexEncode(v.bytes(side + "_records", 0)));
  EXPECT_EQ(hexEncode(tap.writes[2]), hexEncode(v.bytes(side + "_records", 1)));
}

Task<void> checkBytesOnTheWire(asio::any_io_executor ex, const Vectors& v) {
  auto link = makeLink(ex);
  auto initiatorPeer = hexEncode(v.bytes("responder_static_public"));
  auto responderPeer = hexEncode(v.bytes("initiator_static_public"));
  using namespace asio::experimental::awaitable_operators;
  // Both sides must run at the same time, as each needs the other's hello to finish. The ephemeral
  // keys are normally fresh for every handshake; passing them in is what makes the bytes
  // repeatable.
  auto [initiator, responder] = co_await (
      handshakeWithEphemeral(link.importer, v.privateKey("initiator_static_private"),
                             initiatorPeer, v.session(), Role::initiator, true,
                             v.privateKey("initiator_ephemeral_private")) &&
      handshakeWithEphemeral(link.exporter, v.privateKey("responder_static_private"),
                             responderPeer, v.session(), Role::responder, true,
                             v.privateKey("responder_ephemeral_private")));
  CO_ASSERT_TRUE(initiator && responder);
  // Both directions carry the same plaintext, but the expected bytes are stored per side.
  auto plaintext = v.bytes("plaintext");
  CO_ASSERT_FALSE(co_await (*initiator)->write(plaintext));
  CO_ASSERT_FALSE(co_await (*responder)->write(plaintext));
  expectWrites(*link.importer, v, "initiator");
  expectWrites(*link.exporter, v, "responder");

  // Besides matching the vectors, the responder's record must also open at the initiator.
  Bytes got(plaintext.size());
  EXPECT_FALSE(co_await net::readFull(**initiator, got));
  EXPECT_EQ(got, plaintext);
}

TEST(KnownAnswer, BytesOnTheWire) {
  auto v = load();
  // The coroutine holds v by reference, which is fine because runTask returns only when it has
  // finished, while v is still in scope.
  runTask([&](asio::any_io_executor ex) { return checkBytesOnTheWire(ex, v); });
}

}  // namespace
}  // namespace dorv::e2e
