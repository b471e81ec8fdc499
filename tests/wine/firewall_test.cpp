// The firewall upkeep through the Windows process runner: netsh.exe of %SystemRoot%\System32 is
// wine_helper playing netsh, so the raw command lines it received (the rule texts carry their
// own quotes) and the set-then-add fallback are checked as Windows runs them.

#include <gtest/gtest.h>
#include <winsock2.h>  // before windows.h, which Asio's headers need
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/lan/firewall.h"
#include "support/run_task.h"
#include "test_support.h"

namespace dorv::agent::lan {
namespace {

namespace fs = std::filesystem;

// SystemRoot belongs to the whole process, so the fixture points it at a private folder for one
// test and puts the old value back afterwards. The log beside the helper is the way back to the
// test, and received() deletes it after reading, which lets one test look at two rounds of upkeep
// separately.
class WindowsFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("dorv-netsh-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(root_ / "System32");
    fs::copy_file(testing::helperPath(), root_ / "System32" / "netsh.exe", fs::copy_options::overwrite_existing);
    ::SetEnvironmentVariableA("SystemRoot", root_.string().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("SystemRoot", previous_.c_str());
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The command lines netsh received since the last call, without the program's own path.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const fs::path log = root_ / "System32" / "netsh.log";
    std::ifstream in(log);
    const std::string program = "\"" + (root_ / "System32" / "netsh.exe").string() + "\" ";
    // With no log there is nothing to read: the loop ends at once and the list is empty.
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 tests only for a prefix.
      EXPECT_EQ(line.rfind(program, 0), 0u) << line;
      // A line shorter than the prefix gives an empty string, because substr throws when it starts
      // past the end.
      out.push_back(line.substr(std::min(line.size(), program.size())));
    }
    // Windows refuses to delete a file held open without delete sharing, so the stream is closed
    // first.
    in.close();
    fs::remove(log);
    return out;
  }

  std::string exe() { return plat::host().env->exePath().valueOr(""); }

  fs::path root_;
  // This initialiser runs when the fixture is constructed, before SetUp replaces the variable.
  std::string previous_ = [] {
    char buf[MAX_PATH] = {};
    ::GetEnvironmentVariableA("SystemRoot", buf, MAX_PATH);
    return std::string(buf);
  }();
};

TEST_F(WindowsFirewall, AddsTheRulesOnceThenRewritesThemAndRemovesThem) {
  // Results leave the coroutine through captured locals: the ASSERT macros contain a plain return,
  // which a coroutine cannot have.
  Error first, second;
  std::vector<std::string> removed;
  testing::runTask([&](auto) -> Task<void> {
    auto ctx = Context::background();
    first = co_await firewall(ctx, false, 3242);
  });
  EXPECT_FALSE(first) << first.message();
  const std::string block = blockRuleText(), mdns = mdnsRuleText(exe()), lan = lanRuleText(exe(), 3242);
  // The usbipd rule gets a set and no add after it; the three DORV rules are each added after
  // their set.
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "advfirewall firewall set rule name=usbipd new enable=no",
                            "advfirewall firewall set rule name=DORV-usbipd-block new " + block,
                            "advfirewall firewall add rule name=DORV-usbipd-block " + block,
                            "advfirewall firewall set rule name=DORV-mDNS new " + mdns,
                            "advfirewall firewall add rule name=DORV-mDNS " + mdns,
                            "advfirewall firewall set rule name=DORV-LAN new " + lan,
                            "advfirewall firewall add rule name=DORV-LAN " + lan,
                        }));

  testing::runTask([&](auto) -> Task<void> {
    auto ctx = Context::background();
    second = co_await firewall(ctx, false, 3242);
    removed = co_await RemoveOwnRules(ctx);
  });
  EXPECT_FALSE(second) << second.message();
  const auto again = received();
  // Indexes 0 to 3 are the set commands, ending with DORV-LAN, and 4 to 6 the deletions. The
  // missing add commands show that the rules were found this time.
  ASSERT_EQ(again.size(), 7u);  // four set commands, then three deletions
  EXPECT_EQ(again[3], "advfirewall firewall set rule name=DORV-LAN new " + lan);
  EXPECT_EQ(again[6], "advfirewall firewall delete rule name=DORV-usbipd-block");
  EXPECT_EQ(removed, (std::vector<std::string>{"DORV-LAN", "DORV-mDNS", "DORV-usbipd-block"}));
}

TEST_F(WindowsFirewall, AFailedListenerRuleIsTheUpkeepsError) {
  // SystemRoot still names the folder, so each netsh command now fails to start.
  fs::remove(root_ / "System32" / "netsh.exe");
  Error err;
  testing::runTask([&](auto) -> Task<void> {
    auto ctx = Context::background();
    err = co_await firewall(ctx, false, 3242);
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("netsh advfirewall firewall add rule name=DORV-LAN"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace dorv::agent::lan
