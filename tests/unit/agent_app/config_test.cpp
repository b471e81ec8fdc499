/*
 * Tests the stored settings and the choice of language. The `ConfigFile` cases work on
 * `agent.json` in the fixture's data folder, through the `config` command or `loadConfig`, and
 * compare its exact text. `applyConfig` and `chooseRussian` are checked from tables without files,
 * and the last test feeds the language choice from environment variables and a simulated host.
 */
#include "app/agent/config.h"

#include <optional>
#include <utility>

#include "app/agent/language.h"
#include "data_dir_fixture.h"
#include "proto/build_settings.h"

#ifndef _WIN32
#include "platform/sim/sim_host.h"
#endif

namespace dorv::app {
namespace {

using ConfigFile = DataDirTest;

TEST_F(ConfigFile, WritesFieldOrderIndentAndOmittedKeys) {
  auto r = run({"dorv-agent", "config", "-server", "https://x.example/", "-share-only"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "saved " + file("agent.json") + "\n");
  // `token` is written even when empty, `share_only` only when true, and the server keeps its
  // slash; no newline ends the file.
  EXPECT_EQ(read("agent.json"),
            "{\n  \"server\": \"https://x.example/\",\n  \"token\": \"\",\n  \"share_only\": true\n}");
}

TEST_F(ConfigFile, NoFileAndNoOptionsWritesTheDefaultServer) {
  auto r = run({"dorv-agent", "config"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("agent.json"), "{\n  \"server\": \"" + std::string(proto::kDefaultServer) +
                                    "\",\n  \"token\": \"\"\n}");
}

TEST_F(ConfigFile, SummaryOfAStoredFile) {
  write("agent.json", R"({"server":"https://a.example","token":"t","share_only":true})");
  auto r = run({"dorv-agent", "config"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, file("agent.json") +
                       "\n  server: https://a.example\n  paired: true\n  share-only: true\n");
}

TEST_F(ConfigFile, ByteOrderMarkAndOtherLetterCaseAreRead) {
  // `\xBF` ends at `{` because that is no hex digit; a letter from a to f there would join the
  // escape. The unknown `extra` key is ignored.
  write("agent.json", "\xEF\xBB\xBF{\"Server\":\"https://a.example\",\"TOKEN\":\"t\",\"extra\":1}");
  auto c = loadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Server, "https://a.example");
  EXPECT_EQ(c->Token, "t");
}

TEST_F(ConfigFile, UnreadableFileFailsAndIsLeftAlone) {
  write("agent.json", "{not json");
  // Loading must fail before anything is saved, or the new option would replace a file the user
  // could still repair.
  auto r = run({"dorv-agent", "config", "-share-only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(read("agent.json"), "{not json");
}

TEST_F(ConfigFile, MissingFileIsNotExist) {
  EXPECT_TRUE(loadConfig().error().is(kNotExist));
}

// Servers that differ only in trailing slashes count as the same, so the stored text and token
// stay. With stored settings a value counts only if its name is in `given`: the last case passes a
// server without naming it, and the stored one is kept.
TEST(ApplyConfig, ServerChangeClearsTheTokenUnlessGivenToo) {
  Config stored{"https://a.example/", "tok"};
  struct Case {
    std::set<std::string> given;
    std::string server, token;
    std::string wantServer, wantToken;
  } cases[] = {
      {{"server"}, "https://a.example", "", "https://a.example/", "tok"},
      {{"server"}, "https://a.example//", "", "https://a.example/", "tok"},
      {{"server"}, "https://b.example", "", "https://b.example", ""},
      {{"server", "token"}, "https://b.example", "new", "https://b.example", "new"},
      {{"token"}, "https://ignored", "new", "https://a.example/", "new"},
  };
  for (const auto& c : cases) {
    Config got = applyConfig(true, {c.given, c.server, c.token, false}, stored);
    EXPECT_EQ(got.Server, c.wantServer);
    EXPECT_EQ(got.Token, c.wantToken);
  }
  // With no stored settings, the server value is taken although `given` does not name it.
  Config fresh = applyConfig(false, {{"share-only"}, "https://d.example", "", true}, {});
  EXPECT_EQ(fresh.Server, "https://d.example");
  EXPECT_TRUE(fresh.ShareOnly);
}

// Sources are tried in order and the first non-empty one settles it: in the third case the English
// fourth entry beats the Russian fifth. With all of them empty the answer is not Russian.
TEST(Language, FirstNonEmptySourceDecides) {
  struct Case {
    LanguageSources sources;
    bool russian;
  } cases[] = {
      {{"RU", "en_US.UTF-8", "", "", ""}, true},
      {{"", "ru_RU.UTF-8", "", "en_US", ""}, true},
      {{"", "", "", "en_US.UTF-8", "ru-RU"}, false},
      {{"", "", "", "", "RU-ru"}, true},
      {{"", "", "", "RU_RU", ""}, false},  // LANG is taken as is
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseRussian(c.sources), c.russian);
}

#ifndef _WIN32
// Takes the language variables out of the environment and puts them back afterwards.
class NoLanguageVariables {
 public:
  NoLanguageVariables() {
    for (const char* name : {"TENVO_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // Copied into a string because `getenv`'s pointer may not survive the unset; an empty
      // optional marks a variable that was not set.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      testing::unsetEnvVar(name);
    }
  }
  ~NoLanguageVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) testing::setEnvVar(name, *value);
    }
  }
  NoLanguageVariables(const NoLanguageVariables&) = delete;
  NoLanguageVariables& operator=(const NoLanguageVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The simulated computer stands in for Windows: its user locale is the last source.
TEST_F(ConfigFile, TheWindowsUserLocaleDecidesWhenTheEnvironmentIsSilent) {
  struct Case {
    std::string lang;  // LANG, empty: unset
    std::string locale;
    bool russian;
  } cases[] = {
      {"", "ru-RU", true},
      {"", "en-US", false},
      {"en_US.UTF-8", "ru-RU", false},
  };
  NoLanguageVariables noVariables;
  plat::sim::World world(file("world"));
  ASSERT_FALSE(createDirectories(world.statePath("")));
  for (const auto& c : cases) {
    ASSERT_FALSE(
        writeAtomic(world.statePath("sysinfo.json"), R"({"locale":")" + c.locale + R"("})"));
    plat::ScopedHost host(plat::sim::makeSimHost(world));
    if (!c.lang.empty()) testing::setEnvVar("LANG", c.lang);
    EXPECT_EQ(chooseRussian(hostLanguageSources()), c.russian) << c.lang << " " << c.locale;
    // Otherwise the value would leak into the next case, and `noVariables` does not remove a
    // variable that was unset at the start.
    testing::unsetEnvVar("LANG");
  }
}
#endif

}  // namespace
}  // namespace dorv::app
