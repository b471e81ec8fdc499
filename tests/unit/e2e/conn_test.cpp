/*
 * Checks the encrypted connection that sits on top of a byte stream, after a good handshake. Most
 * tests open a session over an in-memory link, act through one Conn and look at the other, or at
 * the writes recorded underneath. Going below the Conn lets a test count records, inject raw
 * bytes, or hold records back and deliver them in another order. The cases cover record sizes,
 * partial reads, broken input, concurrent writers, deadlines and closing.
 */
#include "e2e/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "link.h"
#include "support/run_task.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using dorv::testing::handshakeBoth;
using dorv::testing::Keys;
using dorv::testing::Link;
using dorv::testing::makeLink;
using dorv::testing::runTask;

// Most significant byte first: 262160 is 0x00040010 and becomes 00 04 00 10.
Bytes header(uint32_t len) {
  return {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

// Since 131 is odd, the sequence runs through all 256 byte values before it repeats, so
// neighbouring bytes differ and a lost byte shows in a comparison. The seed tells payloads apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
  return b;
}

// Both sides past a good handshake; the importer's writes are recorded from here on.
struct Session {
  Link link;
  std::unique_ptr<Conn> importer;
  std::unique_ptr<Conn> exporter;
};

// Both Conns stay null unless both sides succeeded, so callers check them before use. Clearing the
// writes drops the importer's handshake traffic, which makes index 0 the first record a test
// sends.
Task<Session> openSession(asio::any_io_executor ex, size_t capacity = 1 << 20) {
  Session s{makeLink(ex, capacity), nullptr, nullptr};
  auto sides = co_await handshakeBoth(s.link, Keys());
  if (sides.importer && sides.exporter) {
    s.importer = std::move(*sides.importer);
    s.exporter = std::move(*sides.exporter);
  }
  s.link.importer->writes.clear();
  co_return s;
}

TEST(Conn, ALargeWriteIsCutIntoRecordsOfOneWriteEach) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto s = co_await openSession(ex);
    CO_ASSERT_TRUE(s.importer && s.exporter);
    auto sent = pattern(600000, 7);
    Bytes got(sent.size());
    using namespace asio::experimental::awaitable_operators;
    // Writer and reader run together, so the write could finish even if the link filled up.
    auto [werr, rerr] = co_await (s.importer->write(sent) && net::readFull(*s.exporter, got));
    EXPECT_FALSE(werr);
    EXPECT_FALSE(rerr);
    EXPECT_TRUE(got == sent);

    // A record carries at most 262144 bytes of data plus a 16-byte tag, which gives 262160. After
    // two of those, 600000 - 524288 = 75712 bytes are left, and the tag makes it 75728.
    const uint32_t lengths[] = {262160, 262160, 75728};
    auto& writes = s.link.importer->writes;
    CO_ASSERT_TRUE(writes.size() == 3);
    for (size_t i = 0; i < 3; ++i) {
      // The length field does not count its own 4 bytes, and header and body leave in a single
      // write.
      EXPECT_EQ(writes[i].size(), 4 + lengths[i]);
      EXPECT_TRUE(std::equal(writes[i].begin(), writes[i].begin() + 4, header(lengths[i]).begin()));
    }
    // Nothing at all for an empty write.
    EXPECT_FALSE(co_await s.importer->write({}));
    EXPECT_EQ(writes.size(), 3u);
  });
}

// Records are handed out whole when the reader has room for them, piece by piece otherwise;
// small records that arrive together in one read of the stream below are kept apart.
TEST(Conn, ReadersGetEveryByteWhateverTheirBufferSize) {
  // The sizes are far below a large record, between the record sizes, exactly the largest record's
  // data, and as big as the whole payload.
  for (size_t bufferSize : {1000, 100000, 262144, 300000}) {
    SCOPED_TRACE(bufferSize);
    runTask([bufferSize](asio::any_io_executor ex) -> Task<void> {
      auto s = co_await openSession(ex);
      CO_ASSERT_TRUE(s.importer && s.exporter);
      auto sent = pattern(300000, 3);
      ByteView rest = sent;
      // The pieces add up to 300000, and each fits in one record. All six are written before
      // anything is read, so the link has to hold about 300 kB; the default capacity of 1 MiB
      // does.
      for (size_t piece : {1, 100, 17, 70000, 5000, 224882}) {
        CO_ASSERT_FALSE(co_await s.importer->write(rest.first(piece)));
        rest = rest.subspan(piece);
      }
      CO_ASSERT_TRUE(rest.empty());
      Bytes got;
      Bytes buf(bufferSize);
      while (got.size() < sent.size()) {
        // A read may return fewer bytes than the buffer holds, so only the first *n are taken.
        auto n = co_await s.exporter->readSome(buf);
        CO_ASSERT_TRUE(n);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      EXPECT_TRUE(got == sent);
    });
  }
}

// Raw bytes from the importer's side reach the exporter's Conn as if they were records.
TEST(Conn, BrokenRecordsEndTheStreamWithTheRightError) {
  struct Case {
    const char* name;
    Bytes raw;
    Error want;
    // Whether the Conn must close the stream below by itself. It does so for a bad record, but not
    // when the stream simply ended.
    bool closesStream;
  };
  // The claimed length and the number of body bytes are separate, so a row can promise more than
  // it delivers.
  auto withBody = [](uint32_t len, size_t bodyBytes) {
    auto b = header(len);
    b.resize(b.size() + bodyBytes, 0xab);
    return b;
  };
  // Valid lengths run from 16, a bare tag, to 262160; 15 and 262161 lie just outside. The
  // oversized rows send no body, yet expect a record failure and not an early end, so the length
  // must be judged before the body is read. The forged record has a valid length and fails only on
  // its contents.
  const Case cases[] = {
      {"length 15", withBody(15, 15), kRecordFailure, true},
      {"length 262161", withBody(262161, 0), kRecordFailure, true},
      {"length 0", withBody(0, 0), kRecordFailure, true},
      {"length 2^32-1", withBody(0xffffffff, 0), kRecordFailure, true},
      {"forged record", withBody(40, 40), kRecordFailure, true},
      {"stream ends inside the body", withBody(100, 50), kUnexpectedEOF, false},
      {"stream ends inside the header", Bytes{0, 0}, kUnexpectedEOF, false},
      {"stream ends between records", Bytes{}, net::kEOF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      auto s = co_await openSession(ex);
      CO_ASSERT_TRUE(s.exporter);
      // Writing to the inner stream skips encryption. The close that follows turns missing bytes
      // into an end of stream instead of an endless wait.
      CO_ASSERT_FALSE(co_await s.link.importer->inner().write(c.raw));
      s.link.importer->inner().close();
      Bytes buf(64);
      auto n = co_await s.exporter->readSome(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().is(c.want)) << n.error().message();
      EXPECT_EQ(s.link.exporter->closed, c.closesStream);
      // The error stays.
      EXPECT_TRUE((co_await s.exporter->readSome(buf)).error().is(c.want));
    });
  }
}

TEST(Conn, SwappedRecordsFailAuthentication) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto s = co_await openSession(ex);
    CO_ASSERT_TRUE(s.importer && s.exporter);
    // With forwarding off, the tap records the writes but the exporter receives nothing, so the
    // test can choose the order of delivery.
    s.link.importer->forward = false;
    EXPECT_FALSE(co_await s.importer->write(pattern(100, 1)));
    EXPECT_FALSE(co_await s.importer->write(pattern(100, 2)));
    auto& held = s.link.importer->writes;
    CO_ASSERT_TRUE(held.size() == 2);
    // Both records are genuine, but the second arrives where the first is expected. Its place in
    // the sequence is part of what is authenticated, so the very first read must fail.
    CO_ASSERT_FALSE(co_await s.link.importer->inner().write(held[1]));
    CO_ASSERT_FALSE(co_await s.link.importer->inner().write(held[0]));
    Bytes buf(100);
    auto n = co_await s.exporter->readSome(buf);
    EXPECT_TRUE(n.error().is(kRecordFailure)) << n.error().message();
    EXPECT_TRUE(s.link.exporter->closed);
  });
}

// Writers that share a Conn never interleave their records, even when the stream below makes
// them wait in the middle of a write.
TEST(Conn, ConcurrentWritesStayWhole) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    // One full record is 262160 bytes, far more than this capacity, so a writer is suspended many
    // times within each record.
    auto s = co_await openSession(ex, 4096);
    CO_ASSERT_TRUE(s.importer && s.exporter);
    const size_t size = 600000;
    Bytes a(size, 'a'), b(size, 'b'), got(2 * size);
    using namespace asio::experimental::awaitable_operators;
    auto [ea, eb, er] = co_await (s.importer->write(a) && s.importer->write(b) &&
                                  net::readFull(*s.exporter, got));
    EXPECT_FALSE(ea || eb || er);
    // Either writer may come first, so the first byte decides which letter the first half must
    // hold. Each write spans three records and still has to stay in one piece, so a writer's turn
    // lasts for the whole call.
    auto first = got[0];
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + size, [&](uint8_t x) { return x == first; }));
    EXPECT_TRUE(std::all_of(got.begin() + size, got.end(), [&](uint8_t x) { return x != first; }));
  });
}

TEST(Conn, DeadlinesAndCloseReachTheWrappedStream) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto s = co_await openSession(ex);
    CO_ASSERT_TRUE(s.importer && s.exporter);
    // The exporter sends nothing, so only the deadline can end this read.
    s.importer->setReadDeadline(timing::Clock::now() + 20ms);
    Bytes buf(8);
    EXPECT_TRUE((co_await s.importer->readSome(buf)).error().is(net::kTimeout));
    EXPECT_TRUE(s.link.importer->readDeadline());
    EXPECT_EQ(s.importer->remoteAddress(), s.link.importer->remoteAddress());
    s.exporter->close();
    EXPECT_TRUE(s.link.exporter->closed);
    EXPECT_TRUE((co_await s.exporter->write(pattern(10, 0))).is(net::kClosed));
  });
}

}  // namespace
}  // namespace dorv::e2e
