/*
 * Checks two parts of the disk record code: checkRecords, which compares a region with what was
 * acknowledged to its writer, and parseAckLog, which reads such acknowledgements back from a text
 * log. The first test starts each case from the same region, changes it in at most one way and
 * compares the whole list of messages. The second feeds complete, cut-off and malformed logs to
 * the parser.
 */
#include "sim/usbip/disk_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace dorv::usbipsim {
namespace {

constexpr uint64_t kRecords = 4;

// The region as a writer leaves it after acknowledging generation 2 up to record 2.
Bytes written() {
  Bytes region;
  for (uint64_t i = 0; i < kRecords; ++i) {
    // Records 0 and 1 get generation 2 while 2 and 3 still hold generation 1, like a second pass
    // that is half done.
    Bytes r = makeRecord(i, i < 2 ? 2 : 1);
    region.insert(region.end(), r.begin(), r.end());
  }
  return region;
}

void putRecord(Bytes& region, uint64_t at, const Bytes& record) {
  std::copy(record.begin(), record.end(), region.begin() + static_cast<std::ptrdiff_t>(at * kRecordSize));
}

TEST(DiskRecords, CheckFindsEveryWayARecordCanBeWrong) {
  struct Case {
    const char* name;
    Acked acked;
    std::function<void(Bytes&)> change;
    std::vector<std::string> want;
  };
  // Generation 2 is required below record 2; from there on generation 1 is enough, which is why a
  // lost record 2 is reported against generation 1.
  const Acked acked{2, 2};
  const std::vector<Case> cases = {
      {"as acknowledged", acked, [](Bytes&) {}, {}},
      {"newer than acknowledged", acked, [](Bytes& r) { putRecord(r, 3, makeRecord(3, 2)); }, {}},
      {"nothing acknowledged, nothing written", Acked{}, [](Bytes& r) { r.assign(r.size(), 0); }, {}},
      {"older generation", acked, [](Bytes& r) { putRecord(r, 1, makeRecord(1, 1)); },
       {"record 1: generation 1, but 2 was acknowledged"}},
      {"never arrived", acked, [](Bytes& r) { std::fill_n(r.begin() + 2 * kRecordSize, kRecordSize, 0); },
       {"record 2: missing, generation 1 was acknowledged"}},
      {"torn between two generations", acked,
       [](Bytes& r) {
         Bytes newer = makeRecord(3, 2);
         // Record 3 may hold either generation, so only the mix of the two is wrong.
         std::copy_n(newer.begin(), 512, r.begin() + 3 * kRecordSize);
       },
       {"record 3: torn"}},
      {"torn while nothing was acknowledged", Acked{},
       [](Bytes& r) { r[kRecordSize + 100] ^= 1; }, {"record 1: torn"}},
      {"misplaced", acked, [](Bytes& r) { putRecord(r, 0, makeRecord(1, 2)); }, {"record 0: holds record 1"}},
      {"image too short", acked, [](Bytes& r) { r.resize(3 * kRecordSize); },
       {"record 3: past the end of the image"}},
  };
  for (const auto& c : cases) {
    Bytes region = written();
    c.change(region);
    EXPECT_EQ(checkRecords(region, kRecords, c.acked), c.want) << c.name;
  }
}

TEST(DiskRecords, AckLogKeepsTheLastWholeLine) {
  // The final acked line has no newline and counts as unfinished: next stays 32 from the line
  // before it and does not become 4.
  const std::string log = regionLine(16 << 20, 512) + ackedLine({1, 16}) + ackedLine({1, 32}) + "acked 1 4";
  auto parsed = parseAckLog(log);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->byteOffset, 16u << 20);
  EXPECT_EQ(parsed->records, 512u);
  EXPECT_EQ(parsed->last.generation, 1u);
  EXPECT_EQ(parsed->last.next, 32u);

  auto fresh = parseAckLog(regionLine(0, 8));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->last.generation, 0u);

  for (const std::string bad : {"", "acked 1 2\n", "region 0 8\nacked x 2\n", "region 0 8\nwritten 1 2\n"}) {
    EXPECT_FALSE(parseAckLog(bad)) << bad;
  }
}

}  // namespace
}  // namespace dorv::usbipsim
