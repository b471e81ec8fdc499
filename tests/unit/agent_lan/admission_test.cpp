// Admission of connections that are still authenticating.

#include <gtest/gtest.h>

#include "agent/lan/admission.h"

namespace dorv::agent::lan {
namespace {

using V = Admission::Verdict;

TEST(Admission, AFifthConnectionFromOneHostIsRefusedUntilOneLeaves) {
  Admission a;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.enter("192.0.2.1"), V::admitted);
  EXPECT_EQ(a.enter("192.0.2.1"), V::hostFull);
  EXPECT_EQ(a.enter("192.0.2.2"), V::admitted) << "another host is not held back";
  a.leave("192.0.2.1");
  EXPECT_EQ(a.enter("192.0.2.1"), V::admitted);
}

TEST(Admission, SixteenAuthenticationsAtOnceAtMost) {
  Admission a;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(a.enter("192.0.2." + std::to_string(i)), V::admitted);
  }
  EXPECT_EQ(a.enter("192.0.2.100"), V::allBusy);
  // A host turned away for lack of slots holds no count of its own.
  for (int i = 0; i < 16; ++i) a.leave("192.0.2." + std::to_string(i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.enter("192.0.2.100"), V::admitted);
}

}  // namespace
}  // namespace dorv::agent::lan
