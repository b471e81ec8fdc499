// The keeper with the Windows catalogue on a simulated computer, its packages fetched from
// dorv-server: what a fresh computer gets, and how the keeper treats a computer that lost the
// scoped filter, runs another product's usbipd-win, or has changed usbipd-win files.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/components/keeper.h"
#include "agent/components/usbip_catalogue.h"
#include "agent/components/wait_components.h"
#include "agent/state/data_files.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "package_server.h"
#include "sim/world/device_fixtures.h"
#include "support/background_run.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"
#include "support/zip_builder.h"

namespace dorv::agent::keeper_catalogue_test {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;
using nlohmann::json;

constexpr const char* kWebview = "MicrosoftEdgeWebview2Setup.exe";
constexpr const char* kMsi = "usbipd-win_5.3.0_x64.msi";
constexpr const char* kZip = "usbip-win2-0.9.8.1-1809.zip";
// The constructor writes this stamp to the registry and waited() passes the same one to
// WaitComponents, so both must use this constant.
constexpr const char* kStamp = "install-1";
const std::string kHubKey = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + simworld::kUdeRootHub;

std::string digestOf(const std::string& bytes) { return sha256Hex(asBytes(bytes)); }

// A program of the simulated host, as a downloaded package that runs it.
std::string launcher(const std::string& tool) {
  // The script's text is both what the server offers and what the pin is computed from, so the
  // same tool name must give the same bytes on each call.
  return "#!/bin/sh\nexec " + dorv::testing::SimWorld::simtoolPath() + " tool " + tool + " \"$@\"\n";
}

// Builds the ZIP in a temporary file, because writeZip() writes to a path, and returns its bytes.
// The random part of the name keeps test processes that run side by side from sharing the file.
std::string importerZip() {
  const std::string path = (std::filesystem::temp_directory_path() / ("dorv-zip-" + randomHex(4))).string();
  EXPECT_TRUE(agent::testing::writeZip(path, {{"bin/usbip.exe", launcher("usbip")},
                                       {"bin/devnode.exe", launcher("usbip")},
                                       {"drv/usbip2_ude.inf", "DriverVer = 01/01/2025,0.9.8.1\n"},
                                       {"drv/usbip2_filter.inf", "filter inf"},
                                       {"drv/usbip2_filter.sys", "filter driver"}}));
  std::string bytes = *readFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// A simulated computer whose product installer left the stamp, and the server with the
// catalogue's packages.
class KeptComputer {
 public:
  explicit KeptComputer(simworld::WorldOptions options)
      : zip_(importerZip()),
        server_({{kWebview, launcher("MicrosoftEdgeWebview2Setup")}, {kMsi, "the usbipd-win package"}, {kZip, zip_}}),
        pc(std::move(options)) {
    data = pc.fsPath("ProgramData/DORV");
    EXPECT_FALSE(createDirectories(data));
    setMachineFilePath(joinPath(data, "machine.json"));
    // usbipd runs without its USB/IP daemon: the machine's port 3240 is not this test's alone.
    pc.editState("services.json", [](json& s) {
      if (s.contains("usbipd")) s["usbipd"].erase("daemon");
    });
    pc.setState("msi.json", {{"no_answer", true}});
    EXPECT_FALSE(pc.host().registry->set(plat::Hive::LocalMachine, "Software\\Kestram\\DORV", "Stamp",
                                         plat::RegValue::ofSz(kStamp), plat::RegView::Reg64));
    // The pins come from the very bytes handed to the server. The ZIP is built once and kept in
    // zip_, so the offered package and its digest cannot drift apart.
    pins = {.webview = digestOf(launcher("MicrosoftEdgeWebview2Setup")),
            .exporter = digestOf("the usbipd-win package"),
            .importerZip = digestOf(zip_)};
  }
  ~KeptComputer() { setMachineFilePath(""); }

  // Runs the keeper through `steps`, each after a completed pass; a step returns false when the
  // keeper is to pass again before the next one.
  void keep(const std::vector<std::function<void(Keeper&)>>& steps) {
    // The clock is replaced before the keeper exists, so the keeper's sleeps wait for this test to
    // move the time and not for real minutes.
    timing::ScopedManualClock clock;
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      // The catalogue is built here, not in the constructor. Changes a test makes to `pins` or to
      // the computer before keep() therefore count, including those that decide the importer
      // variant.
      auto keeper = std::make_shared<Keeper>(ex, windowsCatalogue(pins), nativeHostSignals(), dataFile("components.json"));
      keeper->attach([] { return false; }, [](bool) -> Task<void> { co_return; },
                     [base = server_.base() + "/"] { return base; });
      dorv::testing::BackgroundRun run;
      agent::testing::keepComponents(run, ex, keeper);
      // More than a question: when the keeper waits on its 20 seconds, keeperPassOver() moves the
      // clock past them, so asking repeatedly is what carries the pass to its end.
      std::function<bool()> passed = [&] { return agent::testing::keeperPassOver(*clock); };
      for (const auto& step : steps) {
        const bool seen = co_await dorv::testing::eventually(passed, 60s);
        // An ordinary ASSERT returns with a plain return, which a coroutine does not allow; this
        // form leaves the coroutine instead.
        CO_ASSERT_TRUE(seen);
        // The keeper is asleep at this point, so a step sees a finished pass, and what it changes
        // on the computer is met by the next one.
        step(*keeper);
        // Sixty seconds end the keeper's sleep and start its next pass. The clock is moved from a
        // thread of its own so that the keeper wakes through its executor, and the join makes sure
        // the time has moved before the loop waits again.
        std::thread mover([&clock] { clock->advance(60s); });
        mover.join();
      }
      const bool stopped = co_await run.stop();
      EXPECT_TRUE(stopped);
    });
  }

  // What wait-components says now.
  std::string waited() {
    Error err;
    runTask([&](asio::any_io_executor) -> Task<void> {
      err = co_await WaitComponents(Context::background(), dataFile("components.json"), kStamp, 1s, nullptr);
    });
    return err.message();
  }

  // Reads what the keeper saved in components.json, not what it holds in memory. An empty state
  // becomes "ok"; otherwise state and error are joined by a space, so "damaged" with "INTEGRITY:
  // usbipd.exe" gives "damaged INTEGRITY: usbipd.exe".
  std::map<std::string, std::string> states() {
    auto file = compstate::decode(*readFile(dataFile("components.json")));
    EXPECT_TRUE(file);
    std::map<std::string, std::string> out;
    for (const auto& [name, c] : file->components) out[name] = c.state.empty() ? "ok" : c.state + " " + c.error;
    return out;
  }

  std::vector<std::string> hubFilters() {
    auto v = pc.host().registry->get(plat::Hive::LocalMachine, kHubKey, "UpperFilters");
    return v && *v ? (*v)->multi : std::vector<std::string>();
  }

 private:
  // Members are initialised in the order they are declared, whatever the constructor's list says.
  // The ZIP's bytes must exist before the server is given them, so zip_ has to stay above server_.
  std::string zip_;
  agent::testing::PackageServer server_;

 public:
  dorv::testing::SimWorld pc;
  std::string data;
  PackagePins pins;
};

// Tests compare the whole map with this one, so a component that is missing or one too many fails
// them just as a bad state does.
const std::map<std::string, std::string> kAllOk{{"webview", "ok"}, {"exporter", "ok"}, {"importer", "ok"}};

TEST(KeeperCatalogue, AFresh1809ComputerGetsWebviewAndTheZipImporter) {
  KeptComputer c({.build = 17763, .importer = false});
  c.keep({[&](Keeper&) {
    EXPECT_EQ(c.states(), kAllOk);
    EXPECT_EQ(c.waited(), "");
  }});
  auto config = c.pc.host().services->config("usbip2_filter");
  ASSERT_TRUE(config);
  EXPECT_NE(config->binaryPath.find("DriverStore"), std::string::npos) << "the 1809 variant: " << config->binaryPath;
  // The webview's registration is read through the 32-bit view, which on 64-bit Windows is the
  // WOW6432Node branch.
  auto pv = c.pc.host().registry->get(plat::Hive::LocalMachine,
                                      "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                                      "pv", plat::RegView::Reg32);
  ASSERT_TRUE(pv && *pv);
}

TEST(KeeperCatalogue, TheScopedFilterIsInstalledAndRepairedAfterTheComputerLosesIt) {
  KeptComputer c({.importer = false});
  c.keep({[&](Keeper&) {
            EXPECT_EQ(c.states(), kAllOk);
            EXPECT_EQ(c.hubFilters(), std::vector<std::string>{"usbip2_filter"});
            // After a restart the hub came back without its filter, which then did not load.
            ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine, kHubKey, "UpperFilters",
                                                   plat::RegValue::ofMulti({"other"})));
            c.pc.editState("services.json", [](json& s) { s["usbip2_filter"]["state"] = 1; });
          },
          [&](Keeper&) {
            // One pass was enough, and the importer is "ok" with no restart pending. The filter
            // was added behind the foreign entry, which stays in the list.
            EXPECT_EQ(c.states(), kAllOk);
            EXPECT_EQ(c.hubFilters(), (std::vector<std::string>{"other", "usbip2_filter"}));
            EXPECT_EQ(c.waited(), "");
          }});
  auto config = c.pc.host().services->config("usbip2_filter");
  ASSERT_TRUE(config);
  // The driver's path shows that this was the scoped variant; the 1809 one runs the driver from
  // the DriverStore.
  EXPECT_EQ(config->binaryPath, "\\SystemRoot\\System32\\drivers\\usbip2_filter.sys");
}

TEST(KeeperCatalogue, AForeignUsbipdIsLeftAloneAndReported) {
  KeptComputer c({});
  ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{usbipd-win}",
                                         "DisplayName", plat::RegValue::ofSz("usbipd-win"), plat::RegView::Reg64));
  ASSERT_FALSE(c.pc.host().registry->set(plat::Hive::LocalMachine,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{usbipd-win}",
                                         "DisplayVersion", plat::RegValue::ofSz("4.3.0"), plat::RegView::Reg64));
  // With the program file gone, the uninstall entry is what gives the product away. It also makes
  // the case sharper: a missing usbipd.exe must not lead the keeper to install over the registered
  // 4.3.0.
  std::filesystem::remove(c.pc.fsPath("Program Files/usbipd-win/usbipd.exe"));
  c.keep({[&](Keeper&) {
    EXPECT_EQ(c.states().at("exporter"), "foreign FOREIGN: usbipd-win 4.3.0");
    EXPECT_EQ(c.waited(), "exporter: foreign FOREIGN: usbipd-win 4.3.0");
  }});
  // The simulated msiexec writes this log when it runs, so a missing file means that neither an
  // install nor a repair was tried.
  EXPECT_FALSE(fileExists(c.pc.world().statePath("msi.log"))) << "the installer never ran";
}

TEST(KeeperCatalogue, ADamagedUsbipdIsRepairedWhenAsked) {
  KeptComputer c({});
  const std::string exe = c.pc.fsPath("Program Files/usbipd-win/usbipd.exe");
  // The digest is taken while the original file is still there. Moved below the replacement, it
  // would pin the changed bytes and the damage would go unseen.
  c.pins.exporterFiles = {{"usbipd.exe", digestOf(*readFile(exe))}};
  std::filesystem::remove(exe);
  // The replacement still works as usbipd, so nothing but its digest can show the change.
  ASSERT_FALSE(writeAtomic(exe, launcher("usbipd")));
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  c.keep({[&](Keeper& keeper) {
            EXPECT_EQ(c.states().at("exporter"), "damaged INTEGRITY: usbipd.exe");
            EXPECT_EQ(c.waited(), "exporter: damaged INTEGRITY: usbipd.exe");
            // The first pass reports the damage and leaves the file as it is. Retry() asks for the
            // repair, which the next pass carries out, so the second step finds all components
            // "ok".
            runTask([&](asio::any_io_executor) -> Task<void> { co_await keeper.Retry(); });
          },
          [&](Keeper&) {
            EXPECT_EQ(c.states(), kAllOk);
            EXPECT_EQ(c.waited(), "");
          }});
  auto log = readFile(c.pc.world().statePath("msi.log"));
  ASSERT_TRUE(log);
  // "/fa" is msiexec's repair mode that reinstalls all files whatever their version, so the
  // changed file is replaced even though the product is already installed.
  EXPECT_NE(log->find("/fa"), std::string::npos) << *log;
}

}  // namespace
}  // namespace dorv::agent::keeper_catalogue_test
