/*
 * Checks JSON encoding and decoding of structs that list their keys and members in a fields
 * template, which serves both directions. decode returns an Error that is true on failure, while
 * valid tests only whether a text is one JSON value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

struct Inner {
  std::string Name;
  int64_t Port = 0;
  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("port", Port, json::omit);
  }
};

struct Outer {
  int64_t V = 0;
  std::string Type;
  std::string Session;
  bool Force = false;
  std::vector<std::string> Apps;
  std::vector<std::string> Addrs;
  std::optional<Inner> Info;
  std::vector<Inner> List;
  std::map<std::string, int64_t> RTT;
  // The parameter is called V_ because V is already a member of this struct.
  template <class V_>
  void fields(V_& v) {
    v("v", V);
    v("type", Type);
    v("session", Session, json::omit);
    v("force", Force, json::omit);
    v("apps", Apps, json::omit);
    // Without json::omit the key is written even when the vector is empty, and then as null.
    v("addrs", Addrs);
    v("info", Info, json::omit);
    v("list", List, json::omit);
    v("rtt", RTT, json::omit);
  }
};

TEST(Json, OmitRulesAndFieldOrder) {
  Outer o;
  o.V = 1;
  o.Type = "hello";
  EXPECT_EQ(json::encode(o), R"({"v":1,"type":"hello","addrs":null})");
  o.Force = true;
  o.Apps = {"a"};
  // The optional is set, so "info" is written, but the zero port inside it is left out.
  o.Info = Inner{"n", 0};
  o.List = {Inner{"x", 3}};
  o.RTT = {{"main", 12}};
  EXPECT_EQ(json::encode(o),
            R"({"v":1,"type":"hello","force":true,"apps":["a"],"addrs":null,"info":{"name":"n"},)"
            R"("list":[{"name":"x","port":3}],"rtt":{"main":12}})");
}

TEST(Json, SortedKeysAndIndent) {
  Inner i{"n", 5};
  EXPECT_EQ(json::encode(i, {.indent = 2}), "{\n  \"name\": \"n\",\n  \"port\": 5\n}");
  Outer o;
  // Sorting puts addrs before type and v, against the order in fields.
  EXPECT_EQ(json::encode(o, {.sortedKeys = true}), R"({"addrs":null,"type":"","v":0})");
}

TEST(Json, DecodingMatchesKeysWithoutCaseAndIgnoresUnknown) {
  Outer o;
  // An unknown key is skipped with all that is nested in it, and null for a list leaves it empty.
  ASSERT_FALSE(json::decode(
      R"({"V":1,"TYPE":"welcome","extra":{"deep":[1,2]},"Info":{"NAME":"pc"},"list":[{"port":4}],"apps":null})",
      o));
  EXPECT_EQ(o.V, 1);
  EXPECT_EQ(o.Type, "welcome");
  ASSERT_TRUE(o.Info);
  EXPECT_EQ(o.Info->Name, "pc");
  ASSERT_EQ(o.List.size(), 1u);
  EXPECT_EQ(o.List[0].Port, 4);
  EXPECT_TRUE(o.Apps.empty());
}

TEST(Json, ExactKeyWinsOverCaseInsensitiveMatch) {
  Inner i;
  // Both keys would match the field if letter case were ignored; the exact one must win.
  ASSERT_FALSE(json::decode(R"({"NAME":"upper","name":"exact"})", i));
  EXPECT_EQ(i.Name, "exact");
}

TEST(Json, BadInputIsAnErrorNotACrash) {
  // Besides broken syntax and wrong types this covers numbers that do not fit: a fraction, and a
  // value of about 10^20, past the int64 limit of about 9.2 * 10^18.
  const char* bad[] = {"", "{", "[1]", "\"x\"", R"({"v":"one"})", R"({"v":1.5})",
                       R"({"v":99999999999999999999})", R"({"apps":[1]})", R"({"info":[]})"};
  for (const char* text : bad) {
    Outer o;
    EXPECT_TRUE(json::decode(text, o)) << text;
  }
}

// A fixed-size array is never empty, so json::omit has to look at its values. The second member,
// without omit, shows that zeros are written otherwise.
struct Counters {
  std::array<int64_t, 2> Bytes{};
  std::array<int64_t, 2> Always{};
  template <class V>
  void fields(V& v) {
    v("bytes", Bytes, json::omit);
    v("always", Always);
  }
};

TEST(Json, PairOfCountersIsOmittedOnlyWhenBothAreZero) {
  const std::pair<std::array<int64_t, 2>, const char*> cases[] = {
      {{0, 0}, R"({"always":[0,0]})"},
      {{0, 7}, R"({"bytes":[0,7],"always":[0,0]})"},
      {{-1, 0}, R"({"bytes":[-1,0],"always":[0,0]})"},
  };
  for (const auto& [bytes, want] : cases) {
    Counters c;
    c.Bytes = bytes;
    EXPECT_EQ(json::encode(c), want);
    // In the first case "bytes" is absent from the text, and the zeros set by the initializer
    // stay.
    Counters back;
    ASSERT_FALSE(json::decode(want, back));
    EXPECT_EQ(back.Bytes, bytes);
  }
}

TEST(Json, Valid) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":[1,2]})", true}, {" [] ", true}, {"\"text\"", true}, {"3", true},
      {"", false}, {"plain text", false}, {"{} {}", false}, {R"({"a":)", false}, {"{'a':1}", false},
  };
  // White space around a value and a bare string or number are accepted, but a second value after
  // the first is not.
  for (const auto& [text, want] : cases) EXPECT_EQ(json::valid(text), want) << text;
}

TEST(Json, SkipBomOnlyWhenLongerThanTwoBytes) {
  EXPECT_EQ(json::skipBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(json::skipBOM("{}"), "{}");
  // The mark is three bytes long; its first two alone are no mark and come back unchanged.
  EXPECT_EQ(json::skipBOM("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace dorv
