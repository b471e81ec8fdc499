#include "agent/components/coexistence.h"

#include <gtest/gtest.h>

namespace dorv::agent {
namespace {

TEST(SameVersion, ComparesThePartsTheWantedVersionHas) {
  struct Case {
    std::string have, want;
    bool same;
  };
  for (const Case& tc : std::vector<Case>{
           {"5.3.0.0", "5.3.0", true},
           {"5.3", "5.3.0", true},
           {" 5.3.0 ", "5.3.0", true},
           {"5.3.1", "5.3.0", false},
           {"4.3.0", "5.3.0", false},
           {"0.9.8.1", "0.9.8.1", true},
           {"0.9.8.2", "0.9.8.1", false},
           {"", "5.3.0", false},
           {"5.03.0", "5.3.0", false},
       }) {
    EXPECT_EQ(sameVersion(tc.have, tc.want), tc.same) << tc.have << " vs " << tc.want;
  }
}

}  // namespace
}  // namespace dorv::agent
