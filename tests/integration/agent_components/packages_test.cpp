// Component packages fetched from dorv-server's /dl/ and installed by the simulated host's
// installers: a package is only ever kept, and so run, with exactly the pinned bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/components/keeper.h"
#include "agent/update/download.h"
#include "agent/components/usbip_catalogue.h"
#include "agent/state/data_files.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "server/core/release_key.h"
#include "server/core/releases.h"
#include "support/background_run.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"
#include "package_server.h"

namespace dorv::agent {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;
using agent::testing::PackageServer;

constexpr std::string_view kMsi = "usbipd-win_5.3.0_x64.msi";
const std::string kPackageBytes = "the usbipd-win package";

// Pins are written as the hex SHA-256 of a package's bytes, and a mismatch error shows the digest
// in the same form.
std::string digestOf(const std::string& bytes) {
  return sha256Hex(asBytes(bytes));
}

TEST(PackageDownload, KeepsOnlyThePinnedBytes) {
  PackageServer server(std::map<std::string, std::string>{{std::string(kMsi), kPackageBytes}});
  // Just a name so far: neither this folder nor "drivers" below it is created here, so the
  // download has to make the folders for its target.
  const auto dir = std::filesystem::temp_directory_path() / ("dorv-download-" + randomHex(4));
  struct Case {
    std::string name, package, pin, error;
  };
  // With other bytes the error carries the digest of what arrived, not the one that was pinned.
  // The third case asks for a name the server does not have, so it fails with HTTP 404 before any
  // digest matters.
  for (const Case& tc : std::vector<Case>{
           {"pinned", std::string(kMsi), digestOf(kPackageBytes), ""},
           {"other bytes", std::string(kMsi), digestOf("what the pin promised"),
            "UPDATE_HASH_MISMATCH: " + digestOf(kPackageBytes)},
           {"not offered", "missing.msi", digestOf(kPackageBytes), "HTTP 404"},
       }) {
    const std::string target = (dir / "drivers" / tc.package).string();
    Error err;
    // The result is kept in `err` outside the coroutine, so it can be checked with ordinary
    // expectations once runTask() has returned.
    runTask([&](asio::any_io_executor) -> Task<void> {
      const std::string url = server.base() + "/dl/" + tc.package;
      const Context background = Context::background();
      err = co_await downloadVerified(background, url, target, tc.pin);
    });
    EXPECT_EQ(err.message(), tc.error) << tc.name;
    if (tc.error.empty()) {
      EXPECT_EQ(*readFile(target), kPackageBytes) << tc.name;
      const auto perms = std::filesystem::status(target).permissions();
      EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none)
          << tc.name << ": a downloaded build can be started";
    } else {
      EXPECT_FALSE(fileExists(target)) << tc.name << ": a refused package leaves no file";
    }
  }
  std::filesystem::remove_all(dir);
}

// The exporter missing on a simulated computer: the keeper downloads its package and, when the
// bytes are the pinned ones, the simulated msiexec installs it.
class ExporterInstall : public ::testing::TestWithParam<bool> {};

// Both runs are offered the same package, and only the pin differs. What changes between them is
// therefore due to the digest check alone.
TEST_P(ExporterInstall, RunsTheInstallerOnlyForThePinnedPackage) {
  const bool pinned = GetParam();
  PackageServer server(std::map<std::string, std::string>{{std::string(kMsi), kPackageBytes}});
  dorv::testing::SimWorld pc({.exporter = false, .devices = {}});
  const std::string data = pc.fsPath("ProgramData/DORV");
  ASSERT_FALSE(createDirectories(data));
  setMachineFilePath(joinPath(data, "machine.json"));
  // Must be in place before the keeper is made, so that its sleeps follow the clock that
  // keeperPassOver() moves.
  timing::ScopedManualClock clock;
  // The server has just the exporter's package, and the test looks at no other component's state.
  PackagePins pins{.exporter = pinned ? digestOf(kPackageBytes) : digestOf("another build"),
                   .importer = digestOf("importer")};
  const std::string msiLog = pc.world().statePath("msi.log");
  // Its service then runs without a USB/IP daemon on the machine's port 3240.
  pc.setState("msi.json", {{"no_answer", true}});

  runTask([&](asio::any_io_executor ex) -> Task<void> {
    // The importer variant is given outright, so the choice does not depend on the simulated
    // Windows build.
    auto keeper = std::make_shared<Keeper>(ex, windowsCatalogue(pins, ImporterVariant::Stock), nativeHostSignals(),
                                           dataFile("components.json"));
    // The agent reaches the server at another address than the one the keeper started with.
    keeper->attach([] { return false; }, [](bool) -> Task<void> { co_return; },
                   [base = server.base() + "/"] { return base; });
    dorv::testing::BackgroundRun run;
    agent::testing::keepComponents(run, ex, keeper);
    std::function<bool()> passed = [&] { return agent::testing::keeperPassOver(*clock); };
    const bool seen1 = co_await dorv::testing::eventually(passed, 60s);
    CO_ASSERT_TRUE(seen1);
    // Taken while the keeper sleeps after its first pass. A component in order equals a default
    // CompState, with neither state nor error set.
    compstate::CompState exporter = keeper->snapshot().components["exporter"];
    const std::string kept = joinPath(joinPath(data, "drivers"), std::string(kMsi));
    if (pinned) {
      EXPECT_EQ(exporter, compstate::CompState{}) << exporter.error;
      EXPECT_TRUE(fileExists(kept));
      auto log = readFile(msiLog);
      CO_ASSERT_TRUE(log);
      // msiexec must have been given the downloaded file in the data folder's "drivers", so
      // finding its path in the log ties the install to the checked package.
      EXPECT_NE(log->find(kept), std::string::npos) << *log;
    } else {
      EXPECT_EQ(exporter.state, "broken");
      // The keeper puts its own code in front of the download's error, and the digest at the end
      // is that of the bytes the server sent.
      EXPECT_EQ(exporter.error, "PACKAGE_DOWNLOAD: UPDATE_HASH_MISMATCH: " + digestOf(kPackageBytes));
      EXPECT_FALSE(fileExists(kept));
      EXPECT_FALSE(fileExists(msiLog)) << "the installer never ran";
    }
    // The keeper's loop does not end by itself. It is stopped and waited for while `run` and the
    // clock still exist.
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
  setMachineFilePath("");
}

// Bool() yields false and true, and the names are chosen from the parameter. GoogleTest allows
// only letters, digits and underscores in them, hence "other_bytes".
INSTANTIATE_TEST_SUITE_P(Keeper, ExporterInstall, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pinned" : "other_bytes"; });

}  // namespace
}  // namespace dorv::agent
