// The Windows catalogue's steps on a simulated computer: the importer variant a computer gets,
// the ZIP package's install script, the scoped filter kept on the emulated hub, and the checks
// for another product's copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/components/coexistence.h"
#include "agent/components/exporter_steps.h"
#include "agent/components/filter_reboot.h"
#include "agent/components/importer_steps.h"
#include "agent/components/usbip_catalogue.h"
#include "agent/components/win_filter.h"
#include "agent/state/data_files.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "support/sim_world.h"
#include "sim/world/device_fixtures.h"
#include "support/zip_builder.h"

namespace dorv::agent::catalogue_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using agent::testing::ZipEntry;

// The simulated computer's virtual USB hub. The tests compare virtualHub() with it and look for
// the scoped filter on it.
const std::string kHub = simworld::kUdeRootHub;
// UpperFilters under this key belongs to the one hub device, while the same value under kClassKey
// applies to the whole USB device class. Which of the two lists holds usbip2_filter tells a scoped
// install from a stock one.
const std::string kHubKey = "SYSTEM\\CurrentControlSet\\Enum\\" + kHub;
constexpr const char* kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";

// A simulated computer with the agent's data folder in its ProgramData.
class Computer {
 public:
  // The machine file path is state of the whole process, so it is set as soon as the data folder
  // exists and before a test calls dataFile() or an install step. The destructor sets it back to
  // empty, so two of these objects must not be alive at once: the first to go would clear the path
  // for the other.
  explicit Computer(simworld::WorldOptions options) : pc(std::move(options)) {
    data = pc.fsPath("ProgramData/DORV");
    EXPECT_FALSE(createDirectories(data));
    setMachineFilePath(joinPath(data, "machine.json"));
  }
  ~Computer() { setMachineFilePath(""); }

  // The usbip-win2 ZIP package: its tools run as the simulated host's usbip.
  std::string package(std::vector<ZipEntry> extra = {}) const {
    const std::string tool = "#!/bin/sh\nexec " + dorv::testing::SimWorld::simtoolPath() + " tool usbip \"$@\"\n";
    std::vector<ZipEntry> entries{{"bin/usbip.exe", tool},          {"bin/devnode.exe", tool},
                                  {"bin/libusbip.dll", "library"},  {"drv/usbip2_ude.inf", "DriverVer = 01/01/2025,0.9.8.1\n"},
                                  {"drv/usbip2_filter.inf", "filter inf"}, {"drv/usbip2_filter.sys", "filter driver"}};
    // Extra entries go after the regular ones, so a package with one bad entry is otherwise
    // complete and the bad entry is the last to be read.
    entries.insert(entries.end(), extra.begin(), extra.end());
    const std::string path = joinPath(data, "usbip-win2-0.9.8.1-1809.zip");
    EXPECT_TRUE(agent::testing::writeZip(path, entries));
    return path;
  }

  // Returns an empty list when the read fails as well as when the value is absent. A test that has
  // to tell these apart reads the registry itself, as the repair test does for the class key.
  std::vector<std::string> multi(const std::string& key, const char* value) {
    auto read = pc.host().registry->get(plat::Hive::LocalMachine, key, value);
    return read && *read ? (*read)->multi : std::vector<std::string>();
  }

  dorv::testing::SimWorld pc;
  std::string data;
  Context ctx = Context::background();
};

// Sets DORV_SCOPED_FILTER for one scope. Null removes the variable, which is a case of its own and
// differs from any value. The destructor unsets it and does not bring back an earlier value, so
// these scopes do not nest.
class ScopedFilterEnv {
 public:
  explicit ScopedFilterEnv(const char* value) {
    if (value) ::setenv("DORV_SCOPED_FILTER", value, 1);
    else ::unsetenv("DORV_SCOPED_FILTER");
  }
  ~ScopedFilterEnv() { ::unsetenv("DORV_SCOPED_FILTER"); }
};

// The variant is worked out while windowsCatalogue() builds the list, so the environment and the
// computer's setup must be in place before that call. The package name of the importer entry shows
// which variant was chosen.
TEST(ImporterVariant, FollowsTheWindowsBuildAndTheStockProduct) {
  struct Case {
    std::string name;
    unsigned build;
    const char* env;
    std::function<void(Computer&)> setup;
    std::string pkg;
  };
  const std::string zip = "usbip-win2-0.9.8.1-1809.zip", stock = "USBip-0.9.8.1-x64.exe";
  auto none = [](Computer&) {};
  // Build 17763 gets the ZIP whatever the variable says. Build 19045 gets it too unless the
  // variable is exactly "0", so "00" leaves scoping on. A staged stock filter or a registered
  // stock product turns 19045 to the installer even with the variable unset.
  for (const Case& tc : std::vector<Case>{
           {"1809", 17763, nullptr, none, zip},
           {"1809, scoping off", 17763, "0", none, zip},
           {"new build", 19045, nullptr, none, zip},
           {"new build, scoping off", 19045, "0", none, stock},
           {"new build, scoping on by any other value", 19045, "00", none, zip},
           {"stock filter staged", 19045, nullptr,
            [](Computer& c) {
              // An empty folder with the staged package's name is enough to count as staged; no
              // driver file is needed in it.
              fs::create_directories(c.pc.fsPath("Windows/System32/DriverStore/FileRepository/usbip2_filter.inf_amd64_0123"));
            },
            stock},
           {"stock product installed", 19045, nullptr,
            [](Computer& c) {
              // The display name in the 64-bit view is all that is registered here. No driver is
              // staged, so this case rests on the uninstall entry alone.
              ASSERT_FALSE(c.pc.host().registry->set(
                  plat::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{usbip-win2}_is1",
                  "DisplayName", plat::RegValue::ofSz("usbip 0.9.8.1"), plat::RegView::Reg64));
            },
            stock},
       }) {
    Computer c({.build = tc.build, .importer = false});
    ScopedFilterEnv env(tc.env);
    tc.setup(c);
    Catalogue catalogue = windowsCatalogue({});
    // Stops the case here when the size is wrong, because the lines below index the list directly.
    ASSERT_EQ(catalogue.size(), 3u);
    EXPECT_EQ(catalogue[0].name, "webview");
    EXPECT_EQ(catalogue[2].name, "importer");
    EXPECT_EQ(catalogue[2].pkg, tc.pkg) << tc.name;
  }
}

// Both variants install from the same ZIP and pass the same importer1809Check. They differ in
// where the filter driver is loaded from and in whether Bluetooth adapters are restarted.
TEST(ImporterZip, Installs1809AndScopedVariantsOnAFreshComputer) {
  for (const std::string mode : {"1809", "scoped"}) {
    Computer c({.build = mode == "1809" ? 17763u : 19045u, .importer = false, .devices = {"bluetooth"}});
    const std::string package = c.package();
    // Shows that the computer really starts without the importer, so that the passing check after
    // the install is the install's doing.
    EXPECT_EQ(importer1809Check(c.ctx).message(), "USBIP_MISSING");
    Error installed = mode == "1809" ? importer1809Install(c.ctx, package, false)
                                     : importerScopedInstall(c.ctx, package, false);
    ASSERT_FALSE(installed) << mode << ": " << installed.message();
    EXPECT_FALSE(importer1809Check(c.ctx)) << mode;
    // In both variants the filter is bound to the one virtual hub, in the hub's own device key.
    EXPECT_EQ(c.multi(kHubKey, "UpperFilters"), std::vector<std::string>{"usbip2_filter"}) << mode;
    auto config = c.pc.host().services->config("usbip2_filter");
    ASSERT_TRUE(config);
    // Comparing the search result with the mode covers both directions in one line: the 1809
    // variant must run the driver from the DriverStore, and the scoped one must not.
    EXPECT_EQ(config->binaryPath.find("DriverStore") != std::string::npos, mode == "1809") << config->binaryPath;
    auto transcript = readFile(dataFile("usbip-install.log"));
    ASSERT_TRUE(transcript);
    // The registry list only says what should be loaded. The transcript's stack line shows the
    // filter's driver object in the device stack itself.
    EXPECT_NE(transcript->find("stack: \\Driver\\usbip2_filter"), std::string::npos) << *transcript;
    // The hub restart can leave a Bluetooth adapter dead: the 1809 install restarts them.
    EXPECT_EQ(c.pc.state("devtree.json").value("restarted", json::array()).size(), mode == "1809" ? 1u : 0u) << mode;
  }
}

// The product's own installer, as a computer that does not scope the filter runs it: the filter
// goes above every USB hub, the product is registered, and the next start keeps the stock
// variant.
TEST(ImporterStock, InstallsTheProductAndAnswersItsRestartQuestion) {
  struct Case {
    const char* name;
    json answers;
    std::string error;  // of importerInstall; empty for success
  } cases[] = {
      {"installed", json::object(), ""},
      {"installed, Windows to restart", {{"restart", true}}, "REBOOT_REQUIRED"},
      {"the installer fails", {{"exit", 5}}, "exit status 5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Computer c({.build = 19045, .importer = false, .devices = {"bluetooth"}});
    // "0" turns scoping off, which is what makes a computer of build 19045 one for the stock
    // installer.
    ScopedFilterEnv env("0");
    // The simulated installer takes its answers from this file, so it has to be written before
    // importerInstall() runs the package.
    c.pc.setState("usbip-setup.json", tc.answers);
    const std::string package = joinPath(c.data, "USBip-0.9.8.1-x64.exe");
    ASSERT_FALSE(writeAtomic(package, "#!/bin/sh\nexec " + dorv::testing::SimWorld::simtoolPath() +
                                        " tool USBip-0.9.8.1-x64 \"$@\"\n"));
    // The package is started as a program, so the script needs the execute bit. The add option
    // keeps the permissions the file already has.
    fs::permissions(package, fs::perms::owner_exec, fs::perm_options::add);
    Error installed = importerInstall(c.ctx, package, false);
    // Success needs a branch of its own: searching for an empty string finds it at position 0 in
    // any message, so the substring test would pass for every error.
    if (!tc.error.empty()) {
      EXPECT_NE(installed.message().find(tc.error), std::string::npos) << installed.message();
    } else {
      EXPECT_FALSE(installed) << installed.message();
    }
    ::unsetenv("DORV_SCOPED_FILTER");
    // The variable is gone by now, so scopedFilter() answers from what the installer left on the
    // computer. After exit status 5 nothing is staged or registered and the answer is true; after
    // an install that went through it is false.
    if (tc.answers.contains("exit")) {
      EXPECT_EQ(importerCheck(c.ctx).message(), "USBIP_MISSING");
      EXPECT_TRUE(scopedFilter()) << "nothing of the product is there";
      continue;
    }
    // This holds for the restart case as well: importerInstall() returned REBOOT_REQUIRED there,
    // yet the product is in place and the check finds it.
    EXPECT_FALSE(importerCheck(c.ctx));
    EXPECT_EQ(c.multi(kClassKey, "UpperFilters"), std::vector<std::string>{"usbip2_filter"});
    EXPECT_TRUE(c.multi(kHubKey, "UpperFilters").empty()) << "the stock filter is not bound to one hub";
    EXPECT_FALSE(scopedFilter()) << "staged and registered: the stock variant stays";
    auto log = readFile(dataFile("usbip-install.log"));
    ASSERT_TRUE(log);
    // The answer in the log follows the case: {"restart": true} must give "Yes", and the empty
    // object "No".
    EXPECT_NE(log->find(tc.answers.contains("restart") ? "Need to restart Windows? Yes" : "Need to restart Windows? No"),
              std::string::npos) << *log;
    EXPECT_EQ(c.pc.state("devtree.json").value("restarted", json::array()).size(), 1u) << "Bluetooth restarted";
  }
}

// The three bad entries climb out of the target with "..", name an absolute path, and make a link
// whose target lies outside. In the third the entry's own name is harmless, so the link's target
// has to be looked at too.
TEST(ImporterZip, AnUnsafePackageInstallsNothing) {
  for (const ZipEntry& bad : std::vector<ZipEntry>{{"../escaped.exe", "x"},
                                                   {"/escaped.exe", "x"},
                                                   {"bin/link.exe", "../../escaped.exe", true}}) {
    Computer c({.importer = false});
    Error err = installZip(c.ctx, c.package({bad}), "scoped");
    // The message names the entry as it is stored in the package. For the link that is
    // "bin/link.exe", not the path it points to.
    EXPECT_EQ(err.message(), "PACKAGE_UNZIP: bad path " + bad.name);
    EXPECT_FALSE(fs::exists(c.pc.fsPath("Program Files/USBip/usbip.exe"))) << "the script never ran";
    // Searches the whole simulated computer, because an escaped file could land in any folder
    // above the target.
    for (const auto& e : fs::recursive_directory_iterator(c.pc.root())) {
      EXPECT_NE(e.path().filename(), "escaped.exe") << e.path();
    }
  }
  Computer c({.importer = false});
  const std::string package = c.package();
  auto bytes = *readFile(package);
  // A ZIP file keeps its directory at the end, so cutting the file in half loses it and the
  // package cannot be opened. The test compares the code alone and leaves the detail text open.
  ASSERT_FALSE(writeAtomic(package, bytes.substr(0, bytes.size() / 2)));
  EXPECT_EQ(installZip(c.ctx, package, "scoped").code(), "PACKAGE_UNZIP");
}

// Each case gives the simulated msiexec one exit status and checks two things: the error it is
// turned into, and the list of modes msiexec was run with. That list shows whether a repair run
// followed the install.
TEST(ExporterInstall, MapsTheInstallersAnswers) {
  struct Case {
    std::string name;
    int exit;
    bool answersAfterwards;
    std::string err;
    std::vector<std::string> modes;  // the installer's runs
  };
  for (const Case& tc : std::vector<Case>{
           {"installed", 0, true, "", {"/i"}},
           {"installed, usbipd not answering", 0, false, "", {"/i", "/fa"}},
           {"another installation runs", 1618, true, "INSTALLER_BUSY", {"/i"}},
           {"restart needed", 3010, true, "REBOOT_REQUIRED", {"/i"}},
           {"failed", 1603, true, "msiexec.exe /i: exit status 1603: ", {"/i"}},
       }) {
    Computer c({.exporter = false});
    c.pc.setState("msi.json", {{"next_exit", tc.exit}, {"no_answer", true}});
    // The fault applies once: the first "usbipd state" after the install fails, which brings on
    // the "/fa" run, and the next one works, so the install still ends without an error.
    if (!tc.answersAfterwards) c.pc.setState("faults.json", {{"usbipd state", {{"exit", 1}, {"times", 1}}}});
    Error err = exporterInstall(c.ctx, joinPath(c.data, "usbipd-win_5.3.0_x64.msi"), false);
    EXPECT_EQ(err.message(), tc.err) << tc.name;
    if (tc.err.empty()) {
      EXPECT_FALSE(exporterCheck(c.ctx)) << tc.name;
    }
    std::vector<std::string> modes;
    // The log holds one JSON object per line, and the first argument is the mode. The newline at
    // the end of the log gives an empty last piece, which json::parse would throw on, so empty
    // pieces are skipped.
    for (const auto& line : split(*readFile(c.pc.world().statePath("msi.log")), '\n')) {
      if (!line.empty()) modes.push_back(json::parse(line)["args"][0]);
    }
    EXPECT_EQ(modes, tc.modes) << tc.name;
  }
}

// One computer goes through three stages, each starting from what the stage before left: a
// disturbed service, a lost hub filter, and a restart. The order of the blocks is therefore part
// of the test.
TEST(ScopedFilter, IsRepairedAfterTheComputerLosesIt) {
  Computer c({.importer = false});
  ASSERT_FALSE(importerScopedInstall(c.ctx, c.package(), false));
  EXPECT_EQ(virtualHub(), kHub);

  // Something rewrote the hub's filters and left the service to start by itself.
  ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine, kHubKey, "UpperFilters",
                                         plat::RegValue::ofMulti({"USBIP2_FILTER", "other", "usbip2_filter"})));
  ASSERT_FALSE(c.pc.host().services->setConfig("usbip2_filter", plat::StartType::Auto, std::nullopt));
  ASSERT_FALSE(importerScopedStart(c.ctx));
  // A list that already has the filter keeps its order and its duplicates, here two spellings of
  // the same name around "other". Only the service's start type is put right, and no restart is
  // asked for.
  EXPECT_EQ(c.multi(kHubKey, "UpperFilters"), (std::vector<std::string>{"USBIP2_FILTER", "other", "usbip2_filter"}))
      << "the hub had the filter: nothing to add";
  EXPECT_EQ(c.pc.host().services->config("usbip2_filter")->start, plat::StartType::Demand);

  // The filter left the hub and an old stock install put it back on the whole USB class.
  ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine, kHubKey, "UpperFilters",
                                         plat::RegValue::ofMulti({"other"})));
  ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine, kClassKey, "UpperFilters",
                                         plat::RegValue::ofMulti({"usbip2_filter"})));
  // This time the hub's list has to change, from {"other"} to {"other", "usbip2_filter"}. Windows
  // reads such a list when it builds the device's stack, so the step reports that a restart is
  // needed.
  EXPECT_TRUE(importerScopedStart(c.ctx).is(kRebootRequired));
  EXPECT_EQ(c.multi(kHubKey, "UpperFilters"), (std::vector<std::string>{"other", "usbip2_filter"}));
  // Two levels of result: the outer one says whether the read worked, the inner one whether the
  // value exists. multi() returns an empty list for both, so it could not show that the value is
  // gone.
  auto classValue = c.pc.host().registry->get(plat::Hive::LocalMachine, kClassKey, "UpperFilters");
  ASSERT_TRUE(classValue);
  EXPECT_FALSE(*classValue) << "a list of only the filter is removed whole";
  // The need for a restart outlives the step that found it: the check reports it too, although the
  // registry is already right, until the computer has booted again.
  EXPECT_TRUE(importerScopedCheck(c.ctx).is(kRebootRequired));

  // Windows restarted.
  c.pc.editState("sysinfo.json", [](json& s) { s["boot_unix"] = s.value("boot_unix", int64_t{0}) + 600; });
  EXPECT_FALSE(importerScopedCheck(c.ctx));
  // The check that saw the new boot time, 600 seconds later, has also deleted the mark.
  EXPECT_FALSE(fileExists(dataFile("filter-reboot")));
}

// The mark holds the boot time of the session that needs the restart, and it counts while the
// current boot time is close to it. A difference of 30 seconds either way is still the same boot;
// 120 seconds either way is another one. Space and line ends around the number are ignored, and
// text that is no number counts as no mark.
TEST(ScopedFilter, RestartMarkCountsUntilAnotherBoot) {
  Computer c({});
  c.pc.editState("sysinfo.json", [](json& s) { s["boot_unix"] = 1'700'000'000; });
  struct Case {
    std::string mark;
    bool pending;
  };
  for (const Case& tc : std::vector<Case>{{"1700000000", true},
                                          {" 1700000030\r\n", true},
                                          {"1699999970", true},
                                          {"1700000120", false},
                                          {"1699999880", false},
                                          {"not a number", false}}) {
    // Written anew for each case, since asking about a mark that no longer counts deletes it.
    ASSERT_FALSE(writeAtomic(dataFile("filter-reboot"), tc.mark));
    EXPECT_EQ(filterRebootPending(), tc.pending) << tc.mark;
    // The same expected value serves twice: a pending mark must stay on disk, and a stale or
    // unreadable one must be gone after the question.
    EXPECT_EQ(fileExists(dataFile("filter-reboot")), tc.pending) << tc.mark;
  }
  EXPECT_FALSE(filterRebootPending()) << "no mark";
  ASSERT_FALSE(markFilterReboot());
  // The mark is the bare decimal boot time set at the top of the test, with no line end.
  EXPECT_EQ(*readFile(dataFile("filter-reboot")), "1700000000");
}

TEST(ForeignProduct, NamesAnotherVersionOfTheProduct) {
  struct Case {
    std::string name, displayName, displayVersion, exeVersion, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"older product", "usbipd-win", "4.3.0", "", "usbipd-win 4.3.0"},
           {"ours, exe 5.3.0.0", "usbipd-win", "5.3.0", "5.3.0.0", ""},
           {"ours, exe of another version", "usbipd-win", "5.3.0", "4.3.0.0", "usbipd.exe 4.3.0.0"},
           {"name with a suffix", "USBIPD-WIN (x64)", "5.4.0", "", "USBIPD-WIN (x64) 5.4.0"},
           {"another product", "usbipd-winner", "1.0", "", ""},
       }) {
    Computer c({});
    // The entry is put in the 32-bit view here, while the keeper's test registers its foreign
    // product in the 64-bit one, so both views have to be searched.
    ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{usbipd}",
                                           "DisplayName", plat::RegValue::ofSz(tc.displayName), plat::RegView::Reg32));
    ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{usbipd}",
                                           "DisplayVersion", plat::RegValue::ofSz(tc.displayVersion),
                                           plat::RegView::Reg32));
    const std::string exe = c.pc.fsPath("Program Files/usbipd-win/usbipd.exe");
    // The version table is replaced as a whole, so the program file has a version only in the
    // cases that give one.
    c.pc.editState("sysinfo.json", [&](json& s) {
      s["file_versions"] = json::object();
      if (!tc.exeVersion.empty()) s["file_versions"][exe] = tc.exeVersion;
    });
    EXPECT_EQ(foreignProduct("usbipd-win", {"5.3.0"}, exe), tc.want) << tc.name;
  }
}

TEST(WebviewCheck, FindsTheRuntimeInEitherRegistryView) {
  struct Case {
    std::string key, pv;
    bool present;
  };
  const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  for (const Case& tc : std::vector<Case>{{"SOFTWARE\\WOW6432Node\\" + client, "120.0.2210.91", true},
                                          {"SOFTWARE\\" + client, "120.0.2210.91", true},
                                          {"SOFTWARE\\" + client, "0.0.0.0", false},
                                          {"SOFTWARE\\" + client, "", false}}) {
    Computer c({});
    ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine, tc.key, "pv", plat::RegValue::ofSz(tc.pv)));
    // Takes the first catalogue entry, whose place as "webview" the variant test checks. Only its
    // check runs, so no package digests are needed.
    Error err = windowsCatalogue({})[0].check(c.ctx);
    EXPECT_EQ(err.message(), tc.present ? "" : "WEBVIEW2_MISSING") << tc.key << " " << tc.pv;
  }
}

}  // namespace
}  // namespace dorv::agent::catalogue_test
