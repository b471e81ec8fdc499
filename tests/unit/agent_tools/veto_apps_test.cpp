#include "agent/tools/veto_apps.h"

#include <gtest/gtest.h>

namespace dorv::agent::tools {
namespace {

TEST(VetoApps, NamesComeOutBareInOrderAndAtMostThree) {
  using Names = std::vector<std::string>;
  const std::string longExe = std::string(61, 'a') + ".exe";  // 65 characters
  struct Case {
    std::string text;
    Names names;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \r\n\t", {}},
      {"System \\Device\\HarddiskVolume3\\Windows\\explorer.exe, explorer.exe",
       {"System", "explorer.exe"}},
      // Folders of either slash and trailing punctuation go; the letter case stays.
      {"C:/Tools/Backup.EXE; \"D:\\x\\y\\Sync.Exe\".", {"Backup.EXE", "Sync.Exe"}},
      {"notepad.exe':", {"notepad.exe"}},
      // Only trailing punctuation goes.
      {"'notepad.exe'", {"'notepad.exe"}},
      // Only the exact word System; other words are no programs.
      {"system SYSTEM Systems explorer exe .exe", {".exe"}},
      {"explorer.exes explorer.exe.txt", {}},
      {"a.exe b.exe c.exe d.exe", {"a.exe", "b.exe", "c.exe"}},
      // A duplicate or an over-long name takes no place among the three.
      {"a.exe a.exe " + longExe + " b.exe c.exe", {"a.exe", "b.exe", "c.exe"}},
      {std::string(60, 'b') + ".exe", {std::string(60, 'b') + ".exe"}},
      {"x\\", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vetoApps(c.text), c.names) << c.text;
}

}  // namespace
}  // namespace dorv::agent::tools
