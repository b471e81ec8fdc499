#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "e2e/conn.h"
#include "link.h"
#include "support/run_task.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using dorv::testing::handshakeBoth;
using dorv::testing::Keys;
using dorv::testing::makeLink;
using dorv::testing::runTask;

// What each step of a session reported; a read that delivers anything but what was sent fails.
struct Outcome {
  Error importerHandshake;
  Error exporterHandshake;
  Error importerRead;
  Error exporterRead;
};
using Step = Error Outcome::*;

const Error kTamperedDataDelivered = Error::make("tampered data was delivered");

Task<Error> readExpecting(Conn& conn, std::string_view want) {
  conn.setReadDeadline(timing::Clock::now() + 5s);
  Bytes got(want.size());
  if (auto err = co_await net::readFull(conn, got)) co_return err;
  if (asText(got) != want) co_return kTamperedDataDelivered;
  co_return Error();
}

// A handshake and one record each way, with bit `bit` of write number `write` of one side
// flipped on the wire. A flip in a record's length field may announce a longer record, so
// enough bytes follow it to let the reader reach the announced end.
Task<Outcome> sessionWithFlippedBit(asio::any_io_executor ex, bool importerSends,
                                    std::optional<std::pair<size_t, size_t>> flip) {
  auto link = makeLink(ex);
  if (flip) {
    size_t write = flip->first;
    size_t bit = flip->second;
    (importerSends ? link.importer : link.exporter)->alter = [=](size_t index, Bytes& bytes) {
      if (index != write) return;
      bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      if (write > 0 && bit / 8 < kRecordHeaderSize) {
        size_t announced = kRecordHeaderSize + (size_t(bytes[0]) << 24 | size_t(bytes[1]) << 16 |
                                                size_t(bytes[2]) << 8 | bytes[3]);
        if (announced <= kRecordHeaderSize + kMaxRecordLength)
          bytes.resize(std::max(bytes.size(), announced));
      }
    };
  }
  auto sides = co_await handshakeBoth(link, Keys());
  Outcome o{sides.importer.error(), sides.exporter.error(), {}, {}};
  if (sides.importer) (void)co_await (*sides.importer)->write(asBytes("ping"));
  if (sides.exporter) (void)co_await (*sides.exporter)->write(asBytes("pong"));
  if (sides.exporter) o.exporterRead = co_await readExpecting(**sides.exporter, "ping");
  if (sides.importer) o.importerRead = co_await readExpecting(**sides.importer, "pong");
  co_return o;
}

// One bit of every byte (a different one from byte to byte), and every bit of a record's length
// field, where each bit changes how many bytes the reader waits for.
std::vector<size_t> bitsToFlip(size_t write, size_t firstByte, size_t endByte) {
  std::vector<size_t> bits;
  for (size_t byte = firstByte; byte < endByte; ++byte) {
    bool lengthField = write > 0 && byte < kRecordHeaderSize;
    for (size_t bit = 0; bit < 8; ++bit) {
      if (lengthField || bit == byte % 8) bits.push_back(byte * 8 + bit);
    }
  }
  return bits;
}

TEST(Tamper, AnUntouchedSessionWorks) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto o = co_await sessionWithFlippedBit(ex, true, std::nullopt);
    EXPECT_FALSE(o.importerHandshake || o.exporterHandshake || o.importerRead || o.exporterRead);
  });
}

TEST(Tamper, AFlippedBitAnywhereIsCaught) {
  // Each side writes its hello (40 bytes), its confirmation (20) and one 4-byte record (24).
  struct Region {
    const char* name;
    bool importerSends;
    size_t write;
    size_t firstByte;
    size_t endByte;
    Step where;
    Error want;
  };
  const Region regions[] = {
      {"importer hello magic", true, 0, 0, 8, &Outcome::exporterHandshake, kNotEncrypting},
      {"importer ephemeral key", true, 0, 8, 40, &Outcome::exporterHandshake, kKeyMismatch},
      {"importer confirmation", true, 1, 0, 20, &Outcome::exporterHandshake, kKeyMismatch},
      {"importer record", true, 2, 0, 24, &Outcome::exporterRead, kRecordFailure},
      {"exporter hello magic", false, 0, 0, 8, &Outcome::importerHandshake, kNotEncrypting},
      {"exporter ephemeral key", false, 0, 8, 40, &Outcome::exporterHandshake, kKeyMismatch},
      {"exporter confirmation", false, 1, 0, 20, &Outcome::importerRead, kKeyMismatch},
      {"exporter record", false, 2, 0, 24, &Outcome::importerRead, kRecordFailure},
  };
  for (const auto& r : regions) {
    for (size_t bit : bitsToFlip(r.write, r.firstByte, r.endByte)) {
      SCOPED_TRACE(::testing::Message() << r.name << ", bit " << bit);
      runTask([&](asio::any_io_executor ex) -> Task<void> {
        auto o = co_await sessionWithFlippedBit(ex, r.importerSends, std::pair(r.write, bit));
        const Error& got = o.*r.where;
        EXPECT_TRUE(got.is(r.want)) << (got ? got.message() : "no error");
        EXPECT_FALSE(o.importerRead.is(kTamperedDataDelivered) ||
                     o.exporterRead.is(kTamperedDataDelivered));
      });
    }
  }
}

}  // namespace
}  // namespace dorv::e2e
