/*
 * Checks a command-line parser that keeps its results inside the FlagSet, which is why each parse
 * here starts from a new set made by configFlags. parse returns an empty Error on success and
 * otherwise the message for the user.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

FlagSet configFlags() {
  FlagSet f("config");
  f.text("server", "https://default.example", "Linkvane server URL");
  f.text("token", "", "machine token");
  f.flag("share-only", "only share this computer's devices, never receive (a gateway)");
  return f;
}

TEST(Flags, AcceptsTheClassicForms) {
  // A text option takes its value after an equals sign or from the next argument; a yes/no option
  // takes one only after an equals sign. One dash and two mean the same.
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool shareOnly;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "https://a"}, "https://a", false, {}},
      {{"--server=https://b", "-share-only"}, "https://b", true, {}},
      {{"-share-only=false", "x", "-server", "y"}, "https://default.example", false, {"x", "-server", "y"}},
      {{"-share-only", "--", "-token"}, "https://default.example", true, {"-token"}},
  };
  for (const auto& c : cases) {
    FlagSet f = configFlags();
    ASSERT_FALSE(f.parse(c.args));
    EXPECT_EQ(f.textValue("server"), c.server);
    EXPECT_EQ(f.flagValue("share-only"), c.shareOnly);
    // Parsing stops at the first argument that is no option, so after "x" the "-server" is left
    // over and the default stays. A "--" also ends the options but is dropped itself.
    EXPECT_EQ(f.rest(), c.rest);
  }
}

TEST(Flags, GivenIsIndependentOfTheValue) {
  FlagSet f = configFlags();
  // Both values equal the defaults, so only given can tell that the user wrote them.
  ASSERT_FALSE(f.parse({"-share-only=false", "-server", "https://default.example"}));
  EXPECT_TRUE(f.given("share-only"));
  EXPECT_TRUE(f.given("server"));
  EXPECT_FALSE(f.given("token"));
}

TEST(Flags, BadInputGivesTheParserMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-share-only=maybe"}, "invalid boolean value \"maybe\" for -share-only: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet f = configFlags();
    EXPECT_EQ(f.parse(c.args).message(), c.message);
  }
  FlagSet f = configFlags();
  // -h is not defined in the set, yet it gives its own sentinel and not the "not defined" message.
  EXPECT_TRUE(f.parse({"-h"}).is(kHelpRequested));
}

TEST(Flags, UsageListsOptionsWithDefaults) {
  // Options are listed by name, not in the order they were defined. An empty default, like that of
  // token, is not shown.
  EXPECT_EQ(configFlags().usage(),
            "Usage of config:\n"
            "  -server string\n    \tLinkvane server URL (default \"https://default.example\")\n"
            "  -share-only\n    \tonly share this computer's devices, never receive (a gateway)\n"
            "  -token string\n    \tmachine token\n");
}

}  // namespace
}  // namespace dorv
