/*
 * Checks the text the console prints and the machine file behind it. readMachine takes no path: it
 * reads the file last named through agent::setMachineFilePath, which is shared by the whole
 * process, so the test that sets it puts back an empty path. who and showCode turn such data into
 * English or Russian text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/state/data_files.h"
#include "app/console/machine_info.h"
#include "app/console/show_code.h"
#include "platform/host.h"

namespace dorv::app {
namespace {

// who falls back to the host name when the machine has no name, so the expected text takes it from
// the same source. A failed lookup gives an empty string.
std::string hostName() {
  auto name = plat::host().sysInfo->hostName();
  return name ? *name : "";
}

TEST(Console, WhoNamesTheComputerAndItsAccount) {
  struct Case {
    MachineInfo info;
    bool russian;
    std::string want;
  } cases[] = {
      {{.name = "Lab", .account = "acme"}, false, "computer “Lab” in the account acme"},
      {{.name = "Lab", .account = "acme"}, true, "компьютер «Lab» в аккаунте acme"},
      {{.name = "Lab"}, false, "computer “Lab”"},
      {{.name = "Lab"}, true, "компьютер «Lab»"},
      {{}, false, "computer “" + hostName() + "”"},
  };
  for (const auto& c : cases) EXPECT_EQ(who(c.info, c.russian), c.want);
}

TEST(Console, ReadMachineTakesTheFileOrNothing) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("dorv-console-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  agent::setMachineFilePath((dir / "machine.json").string());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // readMachine runs. The capital in "Machine" and the unknown key "x" must not disturb the
  // reading.
  std::ofstream(dir / "machine.json") << R"({"Machine":"m1","server":"https://s","name":"Lab","pair_code":"AB","x":1})";
  MachineInfo info = readMachine();
  EXPECT_EQ(info.machine, "m1");
  EXPECT_EQ(info.server, "https://s");
  EXPECT_EQ(info.name, "Lab");
  EXPECT_EQ(info.pairCode, "AB");
  std::ofstream(dir / "machine.json") << "{broken";
  // Broken JSON reads like a missing file: an empty machine id and no error to handle.
  EXPECT_EQ(readMachine().machine, "");
  std::filesystem::remove(dir / "machine.json");
  EXPECT_EQ(readMachine().machine, "");
  agent::setMachineFilePath("");
  std::filesystem::remove_all(dir);
}

// The text without the bold escapes, which appear when the test's output is a terminal.
std::string plain(std::string text) {
  for (const char* escape : {"\x1b[1m", "\x1b[0m"}) {
    // Both escapes are four characters long, which is the count erased here.
    for (size_t at; (at = text.find(escape)) != std::string::npos;) text.erase(at, 4);
  }
  return text;
}

TEST(Console, ShowCodeOffersTheFailoverOnlyForALegacyHost) {
  std::ostringstream customOut;
  // The server ends in a slash, and the link expected below still has just one before "pair". The
  // last argument picks English.
  showCode(customOut, "https://pair.example/", "ABCD2345", false);
  std::string custom = plain(customOut.str());
  EXPECT_NE(custom.find("\n     https://pair.example/pair?code=ABCD2345\n"), std::string::npos) << custom;
  EXPECT_NE(custom.find("   Code:  ABCD2345\n"), std::string::npos);
  EXPECT_EQ(custom.find("If it does not open:"), std::string::npos);
  EXPECT_TRUE(custom.ends_with("  Waiting for confirmation… (Ctrl+C to quit, the code stays valid)\n"));

  std::ostringstream legacyOut;
  // Here the last argument picks Russian, and both fallback links must carry the same code as the
  // main one.
  showCode(legacyOut, "https://dorv.kestram.com", "ABCD2345", true);
  std::string legacy = plain(legacyOut.str());
  EXPECT_NE(legacy.find("   Если не открывается: https://link2.linkvane.com/pair?code=ABCD2345\n"),
            std::string::npos) << legacy;
  EXPECT_NE(legacy.find("   или: https://usb.kestram.com/pair?code=ABCD2345\n\n"), std::string::npos);
  EXPECT_NE(legacy.find("   Откройте в браузере и подтвердите этот компьютер:\n\n"), std::string::npos);
  EXPECT_NE(legacy.find("   Код:  ABCD2345\n"), std::string::npos);
}

}  // namespace
}  // namespace dorv::app
