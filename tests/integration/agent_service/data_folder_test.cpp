// The data folder the service uses: one an ordinary user could have planted is moved aside.

#include "app/service/data_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sim_world.h"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, OnlyARealFolderOfTheSystemOrAdministratorsIsTrusted) {
  testing::SimWorld pc;
  const fs::path root = pc.root() + "/trust";
  fs::create_directories(root / "real");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  std::ofstream(root / "file") << "x";
  fs::create_directories(root / "foreign");
  ASSERT_EQ(::chown((root / "foreign").c_str(), 4321, 4321), 0);
  struct Case {
    const char* name;
    bool trusted;
  } cases[] = {{"missing", true}, {"real", true}, {"link", false}, {"file", false}, {"foreign", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(!trustedDir((root / c.name).string()), c.trusted) << c.name;
  }
}

TEST(DataFolder, APlantedFolderIsMovedAsideAndAFreshOneMade) {
  testing::SimWorld pc;
  const fs::path root = pc.root() + "/data-root";
  fs::create_directories(root / "planted");
  std::ofstream(root / "planted" / "agent.json") << R"({"server":"https://evil.example"})";
  fs::create_directory_symlink(root / "planted", root / "DORV");

  prepareDataDir((root / "DORV").string());
  EXPECT_TRUE(fs::is_directory(root / "DORV"));
  EXPECT_FALSE(fs::is_symlink(root / "DORV"));
  EXPECT_FALSE(fs::exists(root / "DORV" / "agent.json"));
  int asideCount = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("DORV.untrusted-")) {
      ++asideCount;
      EXPECT_EQ(name.size(), std::string("DORV.untrusted-").size() + 14) << name;
    }
  }
  EXPECT_EQ(asideCount, 1);
  EXPECT_FALSE(trustedDir((root / "DORV").string()));
}

}  // namespace
}  // namespace dorv::app
