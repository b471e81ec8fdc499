#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/text_fold.h"
#include "base/timing.h"

namespace dorv {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    std::string in, b64, b32;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "MY"},          {"fo", "Zm8=", "MZXQ"},
      {"foo", "Zm9v", "MZXW6"}, {"foob", "Zm9vYg==", "MZXW6YQ"}, {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.in)), c.b64);
    // Base32 comes without padding, "MY" for "f", while base64 keeps its equals signs.
    EXPECT_EQ(base32Encode(asBytes(c.in)), c.b32);
    auto back = base64Decode(c.b64);
    ASSERT_TRUE(back) << c.b64;
    EXPECT_EQ(asText(*back), c.in);
  }
  // The first text lacks its padding; the second has the right length but a character outside the
  // alphabet.
  EXPECT_FALSE(base64Decode("Zm9"));
  EXPECT_FALSE(base64Decode("Zm9*"));
}

TEST(Encoding, HexRoundTripAndErrors) {
  Bytes b = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hexEncode(b), "00abff");
  // Decoding takes either letter case, while encoding gives lower case.
  EXPECT_EQ(*hexDecode("00ABff"), b);
  // An odd number of digits is refused, and so are letters that are no hex digits.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(sha256Hex(asBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the same digest as hashing it at once.
  Sha256 h;
  h.update(asBytes("a"));
  h.update(asBytes("bc"));
  EXPECT_EQ(hexEncode(h.finish()), sha256Hex(asBytes("abc")));
}

TEST(Crypto, RandomBytesDiffer) {
  EXPECT_EQ(randomHex(6).size(), 12u);
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by
  // accident.
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

TEST(Strings, QuoteEscapesLikeTheMessageFormat) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  // A newline has a short escape, while other control bytes are written as \x and two digits.
  EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(quote("привет"), "\"привет\"");
  // A byte that is not valid UTF-8 is escaped by its value; the valid Cyrillic text above stays as
  // it is.
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

TEST(Strings, Utf8ValidityIsStrict) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},              // é
      {"\xe2\x82\xac", true},          // €
      {"\xf0\x9f\x98\x80", true},      // an emoji
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},     // overlong, four bytes
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"\xe2\x28\xa1", false},         // bad continuation
      {"ok\xff", false},
  };
  // quote makes the invalid bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << quote(c.text);
}

TEST(Strings, PeoplesTextFoldsLetterCaseBeyondAscii) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Офис", "офис", true},
      {"ОФИС-ЁЖ", "офис-ёж", true},
      {"Ѓорѓи", "ѓорЃИ", true},              // Cyrillic beyond the basic 32 letters
      {"ΣΠΊΤΙ", "σπίτι", true},               // Greek with a tonos
      {"οδός", "ΟΔΌΣ", true},                 // final sigma
      {"Ÿves Łódź Ærø", "ÿVES łÓDŹ æRØ", true},
      {"PC-1", "pc-1", true},
      {"офис", "офис2", false},
      {"Офис", "Офиц", false},
      {"aÿ", "Aÿ", true},               // bytes that are not UTF-8 stay as they are
      {"aÿ", "aþ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldText(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Timing, DurationTextMatchesTheLogFormat) {
  using namespace std::chrono;
  // From one second up the text uses h, m and s and keeps a zero at the end, as in "5m0s". Shorter
  // times take one unit with a fraction: 1500ns is 1.5 microseconds.
  struct Case {
    timing::Duration d;
    std::string text;
  } cases[] = {
      {seconds(0), "0s"},        {milliseconds(300), "300ms"}, {seconds(300), "5m0s"},
      {seconds(1), "1s"},        {milliseconds(1500), "1.5s"}, {hours(1) + seconds(62), "1h1m2s"},
      {nanoseconds(12), "12ns"}, {nanoseconds(1500), "1.5\u00b5s"}, {microseconds(1500), "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(timing::formatDuration(c.d), c.text);
}

TEST(Timing, ScaleShrinksNominalWaits) {
  timing::setScale(100);
  // 300s divided by 100 is 3s.
  EXPECT_EQ(timing::scaled(std::chrono::seconds(300)), std::chrono::seconds(3));
  timing::setScale(1);
  EXPECT_EQ(timing::scaled(std::chrono::seconds(300)), std::chrono::seconds(300));
}

}  // namespace
}  // namespace dorv
