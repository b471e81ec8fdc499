// The table of expected probes against a manual clock: one use per token, 45 seconds, 64 live
// entries at most.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/probes/expected_probes.h"
#include "base/clock.h"
#include "proto/probe_token.h"

namespace dorv::agent::probes {
namespace {

using namespace std::chrono_literals;

// Pads to 32 hex digits, a length that take accepts.
std::string token(int n) { return fmt::format("{:032x}", n); }

class Expected : public ::testing::Test {
 protected:
  // The table is told the hash alone, while take gets the token itself and has to hash it to find
  // the entry.
  void expect(int n) { table.expect(proto::ProbeTokenHash(token(n))); }

  timing::ScopedManualClock clock;
  ExpectedProbes table;
};

TEST_F(Expected, ATokenIsGoodForOneProbe) {
  expect(1);
  EXPECT_FALSE(table.take(token(2))) << "never announced";
  EXPECT_TRUE(table.take(token(1)));
  EXPECT_FALSE(table.take(token(1))) << "used up";
}

TEST_F(Expected, AnAnnouncementLastsFortyFiveSeconds) {
  expect(1);
  expect(2);
  clock->advance(44s);
  EXPECT_TRUE(table.take(token(1)));
  // The clock now stands at 50 s. Together with the successful take at 44 s this puts the expiry
  // between the two.
  clock->advance(6s);
  EXPECT_FALSE(table.take(token(2))) << "announced 50 s earlier";
}

TEST_F(Expected, AnnouncingAgainRenewsTheExpiry) {
  expect(1);
  clock->advance(40s);
  // Moves the expiry from 45 s to 85 s after the start, so the take at 80 s succeeds.
  expect(1);
  clock->advance(40s);
  EXPECT_TRUE(table.take(token(1)));
}

TEST_F(Expected, ASixtyFifthIsDroppedUntilTheOthersExpire) {
  for (int n = 0; n < 64; ++n) expect(n);
  // A full table turns the newcomer away and keeps its live entries; none is evicted to make room.
  expect(64);
  EXPECT_FALSE(table.take(token(64)));
  // Exactly 45 s is already too late for the first 64, which frees the room that the next
  // announcement needs.
  clock->advance(45s);
  expect(65);
  EXPECT_TRUE(table.take(token(65))) << "the old ones have expired";
  EXPECT_FALSE(table.take(token(0)));
}

TEST_F(Expected, OnlyLowerCaseHexadecimalCounts) {
  // A hash of another length is ignored; a token outside the pattern is never looked up.
  const std::string upper(32, 'A');
  table.expect(proto::ProbeTokenHash(upper));
  // The hash was announced, so it is the token's form that fails here. The same holds for the 31
  // digits below, while 32 and 64 lower-case digits pass.
  EXPECT_FALSE(table.take(upper));
  table.expect(proto::ProbeTokenHash(token(3)).substr(0, 63));
  EXPECT_FALSE(table.take(token(3)));
  const std::string shortToken(31, 'a');
  table.expect(proto::ProbeTokenHash(shortToken));
  EXPECT_FALSE(table.take(shortToken));
  const std::string longest(64, 'b');
  table.expect(proto::ProbeTokenHash(longest));
  EXPECT_TRUE(table.take(longest));
}

}  // namespace
}  // namespace dorv::agent::probes
