// The data folder the service uses: one an ordinary user could have planted is moved aside, and
// users can read it but never write to it.

#include "app/service/data_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sim_world.h"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// A folder that does not exist yet counts as trusted, since nobody can have prepared it. A link is
// refused even though its target is a real folder.
TEST(DataFolder, OnlyARealFolderOfTheSystemOrAdministratorsIsTrusted) {
  testing::SimWorld pc;
  const fs::path root = pc.root() + "/trust";
  fs::create_directories(root / "real");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  std::ofstream(root / "file") << "x";
  fs::create_directories(root / "foreign");
  // Giving a folder to another user needs root rights on Linux, so the test has to run with them.
  ASSERT_EQ(::chown((root / "foreign").c_str(), 4321, 4321), 0);
  struct Case {
    const char* name;
    bool trusted;
  } cases[] = {{"missing", true}, {"real", true}, {"link", false}, {"file", false}, {"foreign", false}};
  for (const auto& c : cases) {
    // trustedDir returns an error when it refuses a folder, so `!` turns "no error" into trusted.
    EXPECT_EQ(!trustedDir((root / c.name).string()), c.trusted) << c.name;
  }
}

TEST(DataFolder, APlantedFolderIsMovedAsideAndAFreshOneMade) {
  testing::SimWorld pc;
  const fs::path root = pc.root() + "/data-root";
  fs::create_directories(root / "planted");
  std::ofstream(root / "planted" / "agent.json") << R"({"server":"https://evil.example"})";
  // The folder's name is a link to one that already holds an agent.json.
  fs::create_directory_symlink(root / "planted", root / "DORV");

  prepareDataDir((root / "DORV").string());
  EXPECT_TRUE(fs::is_directory(root / "DORV"));
  EXPECT_FALSE(fs::is_symlink(root / "DORV"));
  // Had the link been followed, the planted agent.json would be visible here.
  EXPECT_FALSE(fs::exists(root / "DORV" / "agent.json"));
  int asideCount = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("DORV.untrusted-")) {
      ++asideCount;
      // The name moved aside is the prefix plus exactly 14 more characters.
      EXPECT_EQ(name.size(), std::string("DORV.untrusted-").size() + 14) << name;
    }
  }
  EXPECT_EQ(asideCount, 1);
  // No error: the fresh folder passes the same check that refuses a link.
  EXPECT_FALSE(trustedDir((root / "DORV").string()));
}

TEST(DataFolder, AnAccessListThatLetsUsersWriteIsReplacedAtEveryStart) {
  testing::SimWorld pc;
  const std::string data = pc.root() + "/data-acl/DORV";
  struct Case {
    const char* name;
    bool exists;
    const char* before;  // the folder's access list before the start, when it has one
  } cases[] = {
      {"users may write", true, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"},
      {"everyone may change", true, "D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)"},
      {"inherited only", true, nullptr},
      {"made fresh", false, nullptr},
  };
  for (const auto& c : cases) {
    // The cases share one path, so what the previous case left behind has to go first.
    fs::remove_all(data);
    if (c.exists) fs::create_directories(data);
    pc.editState("acl.json", [&](nlohmann::json& acl) {
      // Access lists are stored under the folder's path. Erasing the entry lets the cases without
      // a `before` start with none of their own.
      if (acl.is_object()) acl.erase(data);
      if (c.before) acl[data] = c.before;
    });
    prepareDataDir(data);
    EXPECT_TRUE(fs::is_directory(data)) << c.name;
    // The whole string is compared, so the old list must be replaced rather than added to.
    EXPECT_EQ(pc.state("acl.json").value(data, ""), kDataFolderSddl) << c.name;
  }
  // Users read and run, nothing more; no entry comes from the parent.
  EXPECT_NE(std::string(kDataFolderSddl).find("(A;OICI;0x1200a9;;;BU)"), std::string::npos);
  // rfind from position 0 asks whether the string starts with "D:P(". In SDDL the P protects the
  // list against entries inherited from the parent.
  EXPECT_EQ(std::string(kDataFolderSddl).rfind("D:P(", 0), 0u);
}

}  // namespace
}  // namespace dorv::app
