/*
 * Checks how public keys are read from text, how they are shortened to a fingerprint for people,
 * and how two key pairs agree on a secret. The parsing and fingerprint tests share one fixed key,
 * while the agreement test makes fresh ones.
 */
#include "e2e/keys.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace dorv::e2e {
namespace {

// The upper-case copy and the expected fingerprint below belong to this key, so the three change
// together.
constexpr const char* kPub = "f57c9d2d7a37f6658af0c17da426f6d82dfd1dcfde55feb828a222ab1353de68";

TEST(ParsePub, AcceptsExactly32BytesOfHexInEitherCase) {
  auto lower = ParsePub(kPub);
  ASSERT_TRUE(lower);
  EXPECT_EQ(hexEncode(*lower), kPub);
  auto upper = ParsePub("F57C9D2D7A37F6658AF0C17DA426F6D82DFD1DCFDE55FEB828A222AB1353DE68");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *lower);
}

TEST(ParsePub, RefusesAnythingElse) {
  std::string key = kPub;
  // The last two entries keep the full 64 characters, so they can be refused only for their
  // content.
  const std::string cases[] = {
      "",
      key.substr(0, 62),                // 31 bytes
      key + "00",                       // 33 bytes
      key.substr(0, 63),                // odd length
      key.substr(0, 62) + "g8",         // not hexadecimal
      " " + key.substr(1),              // space
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto r = ParsePub(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kBadPublicKey));
    EXPECT_EQ(r.error().message(), "E2E: bad public key");
  }
}

// Twenty base32 characters, 100 bits of the hash, are shown in five groups of four. A key that
// does not parse gives an empty string instead of an error.
TEST(Fingerprint, GroupsTheStartOfTheKeysHash) {
  // base32(sha256(key)) starts "3CQWD3W6ITSF3U25RAMN".
  EXPECT_EQ(Fingerprint(kPub), "3CQW-D3W6-ITSF-3U25-RAMN");
  EXPECT_EQ(Fingerprint(std::string(kPub).substr(0, 62)), "");
  EXPECT_EQ(Fingerprint("not hex"), "");
}

TEST(Agree, BothSidesGetTheSameSecretAndLowOrderKeysFail) {
  auto a = keyPairOf(newPrivateKey());
  auto b = keyPairOf(newPrivateKey());
  ASSERT_TRUE(a && b);
  auto ab = agree(a->priv, b->pub);
  auto ba = agree(b->priv, a->pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_FALSE(agree(a->priv, PublicKey{}));
}

}  // namespace
}  // namespace dorv::e2e
