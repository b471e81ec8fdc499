/*
 * Checks that an error has an identity apart from its text, which is() finds through wrapping, and
 * that a Result holds either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace dorv {
namespace {

const Error kRefused = Error::make("REFUSED: machine token not accepted");

TEST(Error, IsFindsTheSentinelThroughAnyWrapping) {
  Error wrapped = Error::wrap("dial wss://a", Error::wrap("session", kRefused));
  EXPECT_TRUE(wrapped.is(kRefused));
  EXPECT_EQ(wrapped.message(), "dial wss://a: session: REFUSED: machine token not accepted");
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Error::make(kRefused.message()).is(kRefused));
  // An empty Error means success and matches no sentinel.
  EXPECT_FALSE(Error().is(kRefused));
  EXPECT_TRUE(Error::withCause("custom text", kRefused).is(kRefused));
}

TEST(Error, CodeIsTheUpperCasePrefix) {
  struct Case {
    std::string text, code;
  } cases[] = {
      {"REFUSED: machine token not accepted", "REFUSED"},
      {"SAFE_EJECT_TIMEOUT: the device does not answer Windows", "SAFE_EJECT_TIMEOUT"},
      {"E2E_KEY_MISMATCH", "E2E_KEY_MISMATCH"},
      {"HTTP 503", ""},
      {"dial: REFUSED", ""},
      {"", ""},
  };
  // Digits and underscores may be part of a code, and the colon may be missing. A space, as in
  // "HTTP 503", or a lower-case start, as in "dial: REFUSED", gives no code.
  for (const auto& c : cases) EXPECT_EQ(Error::make(c.text).code(), c.code) << c.text;
}

TEST(Error, SysCodeSurvivesWrapping) {
  Error e = Error::wrap("start usbipd", Error::make("service already running", 1056));
  // The outer error has no system code of its own, so 1056 comes from the wrapped one.
  EXPECT_EQ(e.sysCode(), 1056);
  EXPECT_TRUE(e.isSys(1056));
  EXPECT_FALSE(e.isSys(1060));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = kRefused;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kRefused));
  EXPECT_EQ(bad.valueOr(3), 3);
}

}  // namespace
}  // namespace dorv
