// The neighbour table and the dial order it makes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/mdns/neighbour_table.h"

namespace dorv::agent::mdns {
namespace {

using namespace std::chrono_literals;

// Sixteen hex digits, the form the table accepts. The ids made by id() from small numbers are
// padded with zeros to the same length and cannot collide with this one.
const std::string kOwn = "ffffffffffffffff";
std::string id(int n) { return fmt::format("{:016x}", n); }

class Table : public ::testing::Test {
 protected:
  timing::ScopedManualClock clock;
  NeighbourTable table{kOwn};
  timing::TimePoint now() { return clock->now(); }
};

// The 4500 s offered are cut to 120. The entry still holds at exactly 120 s and is gone at 121;
// the later time is passed in, so the clock itself stays put.
TEST_F(Table, ATtlOfHoursKeepsANeighbourTwoMinutes) {
  table.seen(id(1), "198.18.0.2", 3242, 4500, now());
  EXPECT_EQ(table.addr(id(1), 3242, now() + 120s), "198.18.0.2");
  EXPECT_EQ(table.addr(id(1), 3242, now() + 121s), "");
  EXPECT_EQ(table.addr(id(1), 3243, now()), "") << "another port";
}

TEST_F(Table, AGoodbyeRemovesTheNeighbour) {
  table.seen(id(1), "198.18.0.2", 3242, 120, now());
  table.seen(id(1), "198.18.0.2", 3242, 0, now());
  EXPECT_EQ(table.addr(id(1), 3242, now()), "");
}

// The lookups repeat the very id and port that were announced, so an entry stored by mistake would
// be found. Usable ports run from 1 to 65535.
TEST_F(Table, OwnIdBadIdsAndBadPortsAreIgnored) {
  table.seen(kOwn, "198.18.0.2", 3242, 120, now());
  table.seen("0123", "198.18.0.2", 3242, 120, now());
  table.seen(id(2), "198.18.0.2", 0, 120, now());
  table.seen(id(3), "198.18.0.2", 65536, 120, now());
  EXPECT_EQ(table.addr(kOwn, 3242, now()), "");
  EXPECT_EQ(table.addr("0123", 3242, now()), "");
  EXPECT_EQ(table.addr(id(2), 0, now()), "");
  EXPECT_EQ(table.addr(id(3), 65536, now()), "");
}

TEST_F(Table, ASixtyFifthEvictsTheOneExpiringFirst) {
  // Number 7 gets 10 s and the others 100 s, so it expires first without being the oldest or the
  // newest entry.
  for (int n = 0; n < 64; ++n) table.seen(id(n), "198.18.0.2", 3242, n == 7 ? 10 : 100, now());
  table.seen(id(64), "198.18.0.3", 3242, 100, now());
  // No time has passed, so number 7 is missing because it was evicted and not because it expired.
  EXPECT_EQ(table.addr(id(7), 3242, now()), "");
  EXPECT_EQ(table.addr(id(64), 3242, now()), "198.18.0.3");
  EXPECT_EQ(table.addr(id(0), 3242, now()), "198.18.0.2");
}

TEST_F(Table, ThePeersMdnsAddressIsDialledFirst) {
  proto::Lan lan;
  lan.Addrs = {"198.18.0.5", "198.18.0.9", "198.18.0.6"};
  lan.Port = 3242;
  EXPECT_EQ(table.neighborFirst(lan), lan.Addrs) << "no peer";
  lan.Peer = id(1);
  EXPECT_EQ(table.neighborFirst(lan), lan.Addrs) << "not seen";
  table.seen(id(1), "198.18.0.9", 3242, 120, now());
  // The address seen by mDNS moves to the front and is not repeated at its old place; the others
  // keep their order.
  EXPECT_EQ(table.neighborFirst(lan), (std::vector<std::string>{"198.18.0.9", "198.18.0.5", "198.18.0.6"}));
  table.seen(id(1), "198.18.0.7", 3242, 120, now());
  EXPECT_EQ(table.neighborFirst(lan), (std::vector<std::string>{"198.18.0.7", "198.18.0.5", "198.18.0.9", "198.18.0.6"}))
      << "an address not offered comes first as well";
  // One second past the 120 s lifetime the entry no longer counts, and the offered order comes
  // back unchanged.
  clock->advance(121s);
  EXPECT_EQ(table.neighborFirst(lan), lan.Addrs);
}

}  // namespace
}  // namespace dorv::agent::mdns
