/*
 * Rotates the claim secret in a temporary data folder and, after each rotation, compares the text
 * from claimText with the claim file and with the hash from claimHash. When the file cannot be
 * written, rotateClaim returns false, and claimText and claimHash must both turn empty even though
 * an earlier rotation had succeeded.
 */
#include "agent/state/claim.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"

namespace dorv::agent {
namespace {

using Claim = testing::DataFolder;

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Claim, EachRotationMakesANewSecretThatFileAndHashAgreeOn) {
  std::string previous;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rotateClaim());
    std::string secret = claimText();
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_TRUE(isLowerHex(secret)) << secret;
    EXPECT_NE(secret, previous);
    EXPECT_EQ(readFile(file("claim")).valueOr(""), secret);
    EXPECT_EQ(claimHash(), sha256Hex(asBytes(secret)));
    previous = secret;
  }
}

TEST_F(Claim, FailedWriteLeavesNoClaim) {
  ASSERT_TRUE(rotateClaim());
  // The folder "gone" is not created, so a write beside this path fails.
  setMachineFilePath((dir / "gone" / "machine.json").string());
  EXPECT_FALSE(rotateClaim());
  EXPECT_EQ(claimText(), "");
  EXPECT_EQ(claimHash(), "");
  EXPECT_TRUE(logs->has("WARN claim file err="));
}

TEST_F(Claim, NoMachineFilePathMeansNoClaim) {
  setMachineFilePath("");
  EXPECT_FALSE(rotateClaim());
}

}  // namespace
}  // namespace dorv::agent
