/*
 * Fixes when newly measured round-trip times replace the kept ones, first as a bare rule over two
 * maps and then through RelayRtt, which holds the last accepted map.
 */
#include "relay/rtt_table.h"

#include <gtest/gtest.h>

namespace dorv::relay {
namespace {

TEST(RttChanged, Rule) {
  struct Case {
    const char* name;
    RttMap current, next;
    bool changed;
  };
  // A difference counts only above both 5 ms and a fifth of the old value: from 100, 119 and 80
  // are drift, 121 is a change. Going to or from 0 always counts, as does a different set of
  // names.
  const Case cases[] = {
      {"small drifts", {{"main", 40}, {"r1", 100}}, {{"main", 44}, {"r1", 119}}, false},
      {"above 5 ms and a fifth", {{"main", 40}, {"r1", 100}}, {{"main", 40}, {"r1", 121}}, true},
      {"exactly a fifth", {{"r1", 100}}, {{"r1", 80}}, false},
      {"dropped to 0", {{"main", 3}}, {{"main", 0}}, true},
      {"came back from 0", {{"main", 0}}, {{"main", 2}}, true},
      {"still 0", {{"main", 0}}, {{"main", 0}}, false},
      {"relay added", {{"main", 40}}, {{"main", 40}, {"r1", 100}}, true},
      {"relay renamed", {{"main", 40}, {"r1", 100}}, {{"main", 40}, {"r2", 100}}, true},
      {"small old value, big change", {{"main", 3}}, {{"main", 9}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(rttChanged(c.current, c.next), c.changed) << c.name;
}

TEST(RelayRtt, FirstMeasurementIsKeptThenOnlyChanges) {
  RelayRtt rtt;
  EXPECT_FALSE(rtt.rttCopy());
  EXPECT_TRUE(rtt.replaceIfChanged({{"main", 40}, {"r1", 100}}));
  EXPECT_FALSE(rtt.replaceIfChanged({{"main", 44}, {"r1", 119}}));
  EXPECT_EQ(rtt.rttCopy(), (RttMap{{"main", 40}, {"r1", 100}}));
  // The refused 119 was not stored: 121 is compared with 100 and differs by 21. Against 119 it
  // would be a drift of 2, and slow creep would go unnoticed.
  EXPECT_TRUE(rtt.replaceIfChanged({{"main", 40}, {"r1", 121}}));
  EXPECT_EQ(rtt.rttCopy(), (RttMap{{"main", 40}, {"r1", 121}}));
}

}  // namespace
}  // namespace dorv::relay
