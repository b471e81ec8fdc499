// The order of release versions: which offers count as newer than the running build.

#include <gtest/gtest.h>

#include "proto/version_order.h"

namespace dorv::proto {
namespace {

TEST(VersionOrder, ReadsMajorMinorPatch) {
  struct Case {
    std::string_view text;
    VersionNumbers numbers;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"0.6.49", {0, 6, 49}},
           {"1.2.3-rc1", {1, 2, 3}},
           {"1.2.3-rc.4", {1, 2, 3}},
           {"2.10", {2, 10, 0}},
           {"7", {7, 0, 0}},
           {"", {0, 0, 0}},
           {"1.x.3", {1, 0, 3}},
           {"1.2.3.4", {1, 2, 0}},
           {"1.2.3a", {1, 2, 0}},
           {"-1.2.3", {0, 0, 0}},
           {"1..3", {1, 0, 3}},
           {"99999999999999999999.1.1", {0, 1, 1}},
       }) {
    EXPECT_EQ(semver(tc.text), tc.numbers) << tc.text;
  }
}

TEST(VersionOrder, ComparesMajorThenMinorThenPatch) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"0.6.50", "0.6.49", true},
           {"0.7.0", "0.6.49", true},
           {"1.0.0", "0.99.99", true},
           {"0.10.0", "0.9.0", true},
           {"0.6.49", "0.6.49", false},
           {"0.6.49-rc2", "0.6.49", false},
           {"0.6.49", "0.6.49-rc2", false},
           {"0.6.48", "0.6.49", false},
           {"0.5.99", "0.6.0", false},
           {"garbage", "0.0.0", false},
       }) {
    EXPECT_EQ(newer(tc.a, tc.b), tc.newer) << tc.a << " vs " << tc.b;
  }
}

}  // namespace
}  // namespace dorv::proto
