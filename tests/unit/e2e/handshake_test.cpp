/*
 * Checks the handshake that turns a plain stream into an encrypted Conn. Each side sends a hello
 * and then an empty record that confirms the keys; tests run both sides over a link, or one side
 * against a scripted peer. Besides the returned error, they count the recorded writes, which shows
 * how far a side went before it gave up. Failures covered are wrong, malformed and low-order keys,
 * a peer that does not encrypt, and one that stays silent or goes away.
 */
#include "e2e/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::e2e {
namespace {

using dorv::testing::handshakeBoth;
using dorv::testing::Keys;
using dorv::testing::kSession;
using dorv::testing::makeLink;
using dorv::testing::pubHex;
using dorv::testing::advanceWhenWaiting;
using dorv::testing::runTask;

// The confirmation carries no data, so it is just a header and a tag.
constexpr size_t kConfirmationSize = kRecordHeaderSize + Aead::kTagSize;

// Reads the big-endian length at the front of a record, which must have at least 4 bytes. The
// bytes are widened before the shift because a plain uint8_t would be promoted to signed int, and
// shifting by 24 could reach its sign bit.
uint32_t lengthField(const Bytes& record) {
  return uint32_t(record[0]) << 24 | uint32_t(record[1]) << 16 | uint32_t(record[2]) << 8 |
         record[3];
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Handshake, RightKeysConfirmAndCarryDataBothWays) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto link = makeLink(ex);
    auto sides = co_await handshakeBoth(link, Keys());
    CO_ASSERT_TRUE(sides.importer && sides.exporter);

    // Each side sent its hello, then the empty confirmation as its record 0.
    for (auto* tap : {link.importer.get(), link.exporter.get()}) {
      CO_ASSERT_TRUE(tap->writes.size() == 2);
      EXPECT_EQ(tap->writes[0].size(), kHelloSize);
      EXPECT_EQ(asText(tap->writes[0]).substr(0, 8), "DORVE2E1");
      EXPECT_EQ(tap->writes[1].size(), kConfirmationSize);
      EXPECT_EQ(lengthField(tap->writes[1]), 16u);
      // The handshake has to remove the deadlines it set, or a later read on an idle connection
      // would time out.
      EXPECT_FALSE(tap->readDeadline() || tap->writeDeadline());
    }

    auto& importer = **sides.importer;
    auto& exporter = **sides.exporter;
    EXPECT_FALSE(co_await importer.write(text("import request")));
    EXPECT_FALSE(co_await exporter.write(text("reply")));
    // The sizes match the two messages exactly, because readFull waits until the buffer is full.
    Bytes request(14), reply(5);
    EXPECT_FALSE(co_await net::readFull(exporter, request));
    EXPECT_FALSE(co_await net::readFull(importer, reply));
    EXPECT_EQ(asText(request), "import request");
    EXPECT_EQ(asText(reply), "reply");
    EXPECT_EQ(link.importer->writes.size(), 3u);
  });
}

TEST(Handshake, AnOutdatedKeyOnEitherSideIsAKeyMismatchAtTheExporter) {
  struct Case {
    const char* name;
    // Picks whose copy of the other side's key is replaced. Both choices must look the same from
    // outside.
    bool importerHoldsStaleKey;
  };
  for (auto c : {Case{"importer holds a stale exporter key", true},
                 Case{"exporter holds a stale importer key", false}}) {
    SCOPED_TRACE(c.name);
    runTask([c](asio::any_io_executor ex) -> Task<void> {
      auto link = makeLink(ex);
      Keys keys;
      // The public half of a fresh key is well formed, so the handshake gets past the key check
      // and fails only when the confirmation cannot be verified.
      auto stale = pubHex(newPrivateKey());
      (c.importerHoldsStaleKey ? keys.exporterPubAtImporter : keys.importerPubAtExporter) = stale;
      auto sides = co_await handshakeBoth(link, keys);

      // The importer does not wait for the exporter's confirmation...
      CO_ASSERT_TRUE(sides.importer);
      CO_ASSERT_FALSE(sides.exporter);
      auto err = sides.exporter.error();
      EXPECT_TRUE(err.is(kKeyMismatch));
      EXPECT_EQ(err.message(),
                "E2E handshake: E2E_KEY_MISMATCH: the other computer's encryption key does not "
                "match; pair it again");
      // The single write is the hello.
      EXPECT_EQ(link.exporter->writes.size(), 1u) << "the exporter confirmed a wrong key";

      // ...and its stream ends once the exporter has closed it.
      Bytes buf(8);
      // The importer already has a Conn at this point, so it learns of the failure only through
      // its next read.
      auto n = co_await (*sides.importer)->readSome(buf);
      EXPECT_TRUE(n.error().is(net::kEOF)) << n.error().message();
    });
  }
}

TEST(Handshake, BadPeerKeysFailBeforeAnythingIsSent) {
  auto good = pubHex(newPrivateKey());
  // In order: 31 bytes, the right length with a digit that is not hexadecimal, 33 bytes, and
  // nothing at all.
  const std::string keys[] = {good.substr(0, 62), good.substr(0, 63) + "x", good + "ab", ""};
  for (auto role : {Role::initiator, Role::responder}) {
    for (const auto& peer : keys) {
      SCOPED_TRACE(peer);
      runTask([&](asio::any_io_executor ex) -> Task<void> {
        auto link = makeLink(ex);
        // Nobody acts on the other end of the link, so the error has to come from the key text
        // alone.
        auto conn = co_await handshake(link.importer, newPrivateKey(), peer, kSession, role);
        CO_ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().is(kBadPublicKey));
        EXPECT_EQ(conn.error().message(), "E2E: bad public key");
        // This holds for the initiator too, which otherwise opens with its hello.
        EXPECT_TRUE(link.importer->writes.empty());
      });
    }
  }
}

// A peer answering with a low-order key makes the agreements that use it fail; both errors are
// reported, and nothing is confirmed.
TEST(Handshake, LowOrderPeerKeysFailTheKeyAgreement) {
  struct Case {
    const char* name;
    bool zeroStatic;
    bool zeroEphemeral;
    // Spans the line break between the two joined errors, so finding it proves that both were
    // reported, and in this order. Seen from the initiator, the peer's static key enters dh2 and
    // dh4, its ephemeral key dh1 and dh3.
    const char* failing;
  };
  for (auto c : {Case{"static", true, false, "dh2: X25519: key agreement failed\ndh4"},
                 Case{"ephemeral", false, true, "dh1: X25519: key agreement failed\ndh3"}}) {
    SCOPED_TRACE(c.name);
    runTask([c](asio::any_io_executor ex) -> Task<void> {
      auto link = makeLink(ex);
      PublicKey peerStatic{};
      if (!c.zeroStatic) peerStatic = keyPairOf(newPrivateKey())->pub;
      PublicKey peerEphemeral{};
      if (!c.zeroEphemeral) peerEphemeral = keyPairOf(newPrivateKey())->pub;
      Bytes hello = text("DORVE2E1");
      hello.insert(hello.end(), peerEphemeral.begin(), peerEphemeral.end());
      // The peer's hello is placed in the link beforehand, so the initiator finds it as soon as it
      // reads and no second side has to run.
      CO_ASSERT_FALSE(co_await link.exporter->write(hello));

      auto conn = co_await handshake(link.importer, newPrivateKey(), hexEncode(peerStatic),
                                     kSession, Role::initiator);
      // The static key passes the format check in both cases, so the failure comes from the key
      // agreement.
      CO_ASSERT_FALSE(conn);
      auto msg = conn.error().message();
      EXPECT_EQ(msg.rfind("E2E handshake: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.failing), std::string::npos) << msg;
      EXPECT_EQ(link.importer->writes.size(), 1u) << "only the hello may be sent";
    });
  }
}

TEST(Handshake, APlainUsbipPeerIsRefusedAsNotEncrypting) {
  // A USB/IP import request: version 0x0111, OP_REQ_IMPORT, status 0, then the bus id.
  Bytes request = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  // Padded to 40 bytes, which is also the size of a hello (8 bytes of label and a 32-byte key).
  // The peer is therefore recognized by its content and not by a short read.
  request.resize(40, 0);
  request[8] = '1';
  request[9] = '-';
  request[10] = '4';
  for (auto role : {Role::initiator, Role::responder}) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      auto link = makeLink(ex);
      // The request is already waiting before the handshake starts, whichever role reads it.
      CO_ASSERT_FALSE(co_await link.importer->write(request));
      auto conn = co_await handshake(link.exporter, newPrivateKey(), pubHex(newPrivateKey()),
                                     kSession, role);
      CO_ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().is(kNotEncrypting));
      EXPECT_EQ(conn.error().message(), "E2E handshake: the other side does not encrypt");
      // The responder answers nothing; the initiator had only sent its hello.
      EXPECT_EQ(link.exporter->writes.size(), role == Role::initiator ? 1u : 0u);
    });
  }
}

TEST(Handshake, ASilentOrVanishingPeerEndsTheHandshake) {
  // Manual time lets the 15 s wait pass without a real delay. The clock is in place before any
  // handshake sets a deadline.
  timing::ScopedManualClock clock;
  struct Case {
    const char* name;
    Role role;
    bool peerCloses;
    Error want;
    const char* message;
  };
  // With a closed peer the roles fail at different steps: the initiator sends first and meets the
  // closed connection while writing, whereas the responder reads first and sees the end of the
  // stream.
  const Case cases[] = {
      {"initiator, silent peer", Role::initiator, false, net::kTimeout,
       "E2E handshake: i/o timeout"},
      {"responder, silent peer", Role::responder, false, net::kTimeout,
       "E2E handshake: i/o timeout"},
      {"initiator, peer closes", Role::initiator, true, net::kClosed,
       "E2E handshake: use of closed network connection"},
      {"responder, peer closes", Role::responder, true, net::kEOF, "E2E handshake: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      auto link = makeLink(ex);
      if (c.peerCloses) link.exporter->close();
      // A silent peer is waited for 15 s.
      auto silence = [&]() -> Task<void> {
        if (!c.peerCloses) {
          EXPECT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::seconds(15)));
        }
      };
      auto key = newPrivateKey();
      auto peer = pubHex(newPrivateKey());
      using namespace asio::experimental::awaitable_operators;
      // Both run together, since the clock has to move while the handshake is suspended. When the
      // peer closes, silence() finishes at once and only the handshake's result counts.
      auto conn = co_await (handshake(link.importer, key, peer, kSession, c.role) && silence());
      CO_ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().is(c.want));
      EXPECT_EQ(conn.error().message(), c.message);
      // The deadlines are removed on failure as well.
      EXPECT_FALSE(link.importer->readDeadline() || link.importer->writeDeadline());
    });
  }
}

}  // namespace
}  // namespace dorv::e2e
