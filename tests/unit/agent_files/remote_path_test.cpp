#include "agent/files/remote_path.h"

#include <gtest/gtest.h>

#include "agent/files/file_errors.h"

namespace dorv::agent::files {
namespace {

TEST(SplitPath, AcceptsNamesInsideAVolumeAndRefusesTheRest) {
  struct Case {
    std::string path;
    bool ok;
    std::string volume;
    std::string inside;
  };
  const std::vector<Case> cases = {
      {"E", true, "E", "."},
      {"/E/", true, "E", "."},
      {"E/docs/a.txt", true, "E", "docs/a.txt"},
      {"/E/docs/", true, "E", "docs"},
      {"vol2/Фото/снимок 1.jpg", true, "vol2", "Фото/снимок 1.jpg"},
      {"E/.hidden", true, "E", ".hidden"},
      {"E/a..b", true, "E", "a..b"},
      {"", false, "", ""},
      {"//E/a", false, "", ""},
      {"E//a", false, "", ""},
      {"E/./a", false, "", ""},
      {"E/../F", false, "", ""},
      {"E/a/..", false, "", ""},
      {"..", false, "", ""},
      {"E\\a", false, "", ""},
      {"C:/Windows", false, "", ""},
      {"E/a:stream", false, "", ""},
      {std::string("E/a\0b", 5), false, "", ""},
      {"E/" + std::string(4095, 'a'), false, "", ""},
      {"E/NUL", false, "", ""},
      {"E/con.txt", false, "", ""},
      {"E/docs/Com1", false, "", ""},
      {"E/LPT9.log", false, "", ""},
      {"E/COM\xC2\xB9", false, "", ""},
      {"E/aux ", false, "", ""},
      {"E/CONIN$", false, "", ""},
      {"E/a<b", false, "", ""},
      {"E/a>b", false, "", ""},
      {"E/a\"b", false, "", ""},
      {"E/a|b", false, "", ""},
      {"E/a?b", false, "", ""},
      {"E/a*b", false, "", ""},
      {"E/a\tb", false, "", ""},
      {"E/trailing.", false, "", ""},
      {"E/trailing ", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = splitPath(c.path);
    EXPECT_EQ(got.ok(), c.ok) << c.path;
    if (!got) {
      EXPECT_TRUE(got.error().is(kBadPath)) << c.path;
      continue;
    }
    EXPECT_EQ(got->volume, c.volume) << c.path;
    EXPECT_EQ(got->insidePath(), c.inside) << c.path;
  }
  // The longest accepted path is exactly the limit.
  EXPECT_TRUE(splitPath("E/" + std::string(kMaxPathBytes - 2, 'a')).ok());
}

TEST(LastName, IgnoresSurroundingSlashes) {
  EXPECT_EQ(lastName("/E/docs/"), "docs");
  EXPECT_EQ(lastName("E/docs/a.txt"), "a.txt");
  EXPECT_EQ(lastName("E"), "E");
}

}  // namespace
}  // namespace dorv::agent::files
