#include "app/agent/config.h"

#include "app/agent/language.h"
#include "data_dir_fixture.h"
#include "proto/build_settings.h"

namespace dorv::app {
namespace {

using ConfigFile = DataDirTest;

TEST_F(ConfigFile, WritesFieldOrderIndentAndOmittedKeys) {
  auto r = run({"dorv-agent", "config", "-server", "https://x.example/", "-share-only"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "saved " + file("agent.json") + "\n");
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
  write("agent.json", "\xEF\xBB\xBF{\"Server\":\"https://a.example\",\"TOKEN\":\"t\",\"extra\":1}");
  auto c = loadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Server, "https://a.example");
  EXPECT_EQ(c->Token, "t");
}

TEST_F(ConfigFile, UnreadableFileFailsAndIsLeftAlone) {
  write("agent.json", "{not json");
  auto r = run({"dorv-agent", "config", "-share-only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(read("agent.json"), "{not json");
}

TEST_F(ConfigFile, MissingFileIsNotExist) {
  EXPECT_TRUE(loadConfig().error().is(kNotExist));
}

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
  Config fresh = applyConfig(false, {{"share-only"}, "https://d.example", "", true}, {});
  EXPECT_EQ(fresh.Server, "https://d.example");
  EXPECT_TRUE(fresh.ShareOnly);
}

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

}  // namespace
}  // namespace dorv::app
