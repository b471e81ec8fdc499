#include "agent/components/keeper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/components/attach_keeper.h"
#include "keeper_fixture.h"
#include "support/log_capture.h"

namespace dorv::agent::testing {
namespace {

using dorv::testing::BackgroundRun;
using dorv::testing::runTask;

// What one pass leaves behind, for a component that starts out as the case says.
struct FirstPassCase {
  std::string name;
  bool usb = false;
  Error check;                       // the check before any install
  Error install;                     // what the install answers
  bool installFixes = true;
  std::string foreign, damaged;
  bool installerBusy = false, restartPending = false, turnedOff = false;
  bool unpinned = false;  // a build given no checksum for the package
  // Expected.
  std::string state, error;
  int tries = 0;
  int installs = 0;
  int64_t nextAfter = 0;  // seconds from now; 0: no next
  // The sleep the keeper must settle into after the pass. With another value passEnds runs into
  // its limit and the test fails.
  timing::Duration cadence = 60s;
  int stops = 0;
};

class FirstPass : public KeeperFixture, public ::testing::WithParamInterface<FirstPassCase> {};

TEST_P(FirstPass, LeavesTheRecordTheCaseExpects) {
  const FirstPassCase& tc = GetParam();
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = tc.check;
  if (tc.install) steps->installs.push_back(tc.install);
  steps->installFixes = tc.installFixes;
  steps->foreign = tc.foreign;
  steps->damaged = tc.damaged;
  signals->installer = tc.installerBusy;
  signals->restart = tc.restartPending;
  const int64_t start = unixNow();
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    Component exporter = component("exporter", tc.usb, steps);
    if (tc.unpinned) exporter.sha256.clear();
    auto k = keeper(ex, {exporter});
    std::map<std::string, bool> off{{"exporter", tc.turnedOff}};
    co_await k->SetOff(off);
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed1 = co_await passEnds(tc.cadence);
    CO_ASSERT_TRUE(passed1);
    CompState got = k->snapshot().components["exporter"];
    EXPECT_EQ(got.state, tc.state);
    EXPECT_EQ(got.error, tc.error);
    EXPECT_EQ(got.tries, tc.tries);
    EXPECT_EQ(steps->count(&FakeSteps::installed), tc.installs);
    EXPECT_EQ(steps->count(&FakeSteps::stopped), tc.stops);
    if (tc.nextAfter) {
      EXPECT_NEAR(static_cast<double>(got.next), static_cast<double>(start + tc.nextAfter), 2);
    } else {
      EXPECT_EQ(got.next, 0);
    }
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

// The two errors lead to different first passes: a missing component is installed at once, one
// that is merely not running gets 60 seconds first.
const Error kMissing = Error::make("USBIPD_MISSING");
const Error kNotRunning = Error::make("USBIPD_SERVICE_NOT_RUNNING");

INSTANTIATE_TEST_SUITE_P(
    Keeper, FirstPass,
    ::testing::Values(
        FirstPassCase{.name = "healthy"},
        FirstPassCase{.name = "missing_is_installed_at_once", .check = kMissing, .installs = 1},
        FirstPassCase{.name = "missing_usb_component_is_installed_after_the_warning", .usb = true,
                      .check = kMissing, .installs = 1},
        FirstPassCase{.name = "misbehaving_gets_a_minute_to_recover", .check = kNotRunning,
                      .state = "broken", .error = "USBIPD_SERVICE_NOT_RUNNING", .nextAfter = 60},
        FirstPassCase{.name = "installer_busy_waits_at_the_ten_second_cadence", .check = kMissing,
                      .installerBusy = true, .state = "broken", .error = "USBIPD_MISSING", .cadence = 10s},
        FirstPassCase{.name = "installer_busy_answer_does_not_count_the_try", .check = kMissing,
                      .install = kInstallerBusy, .installs = 1, .cadence = 10s},
        FirstPassCase{.name = "installer_asks_for_a_restart", .check = kMissing, .install = kRebootRequired,
                      .state = "reboot_required", .error = "REBOOT_REQUIRED", .tries = 1, .installs = 1},
        FirstPassCase{.name = "restart_pending_after_a_failed_install", .check = kMissing,
                      .installFixes = false, .restartPending = true, .state = "reboot_required",
                      .error = "USBIPD_MISSING", .tries = 1, .installs = 1},
        FirstPassCase{.name = "failed_first_try_waits_ten_minutes", .check = kMissing,
                      .install = Error::make("msiexec: exit status 1603"), .state = "broken",
                      .error = "msiexec: exit status 1603", .tries = 1, .installs = 1, .nextAfter = 600},
        FirstPassCase{.name = "turned_off_is_stopped_and_reported_off", .turnedOff = true, .state = "off",
                      .stops = 1},
        FirstPassCase{.name = "turned_off_and_missing_is_left_alone", .check = kMissing, .turnedOff = true,
                      .state = "off"},
        FirstPassCase{.name = "another_products_copy_is_not_touched", .check = kNotRunning,
                      .foreign = "usbipd-win 4.3.0", .state = "foreign", .error = "FOREIGN: usbipd-win 4.3.0"},
        FirstPassCase{.name = "a_build_without_a_pin_installs_nothing_and_says_so", .check = kMissing,
                      .unpinned = true, .state = "broken",
                      .error = "PACKAGE_UNPINNED: this build carries no checksum for exporter.msi, so it downloads "
                               "and installs nothing",
                      .tries = 1, .nextAfter = 600},
        FirstPassCase{.name = "changed_files_are_not_reinstalled_by_itself", .damaged = "usbipd.exe",
                      .state = "damaged", .error = "INTEGRITY: usbipd.exe"}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeeperFixture, GivesUpAfterThreeTriesUntilRepairIsAsked) {
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  // Each install answers success but the check keeps failing, so the recorded error is the one
  // from the check.
  steps->installFixes = false;
  dorv::testing::ScopedLogCapture logs;
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("importer", false, steps)});
    std::vector<bool> told;
    // The first callback tells whether sessions are in progress, here never. The second collects
    // what the keeper reports, and true must arrive exactly once over all the tries.
    k->attach([] { return false; }, [&told](bool failed) -> Task<void> {
      told.push_back(failed);
      co_return;
    });
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed3 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed3);
    EXPECT_EQ(k->snapshot().components["importer"].tries, 1);
    // Ten one-minute passes, then the wait for the last one to end. That just reaches the second
    // try, due 600 seconds after the first.
    const bool passed4 = co_await passFor(600s);
    CO_ASSERT_TRUE(passed4);
    EXPECT_EQ(k->snapshot().components["importer"].tries, 2);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 2);
    // The third try is due within the next hour, and its failure is the one that turns the state
    // to "failed".
    const bool passed5 = co_await passFor(3600s);
    CO_ASSERT_TRUE(passed5);
    CompState gaveUp = k->snapshot().components["importer"];
    EXPECT_EQ(gaveUp.state, "failed");
    EXPECT_EQ(gaveUp.tries, 3);
    EXPECT_EQ(gaveUp.error, "USBIPD_MISSING");
    EXPECT_EQ(std::count(told.begin(), told.end(), true), 1);
    EXPECT_EQ(logs->withMessage("component: giving up").size(), 1u);

    // Two more hours, 120 passes, must leave the count at 3.
    const bool passed6 = co_await passFor(7200s);
    CO_ASSERT_TRUE(passed6);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 3) << "a failed component is never tried by itself";

    // From now on an install cures the component, so a single repair is enough.
    steps->setInstallFixes(true);
    // The server's "components.repair".
    auto handlers = k->handlers();
    CO_ASSERT_TRUE(handlers.size() == 1 && handlers[0].first == "components.repair");
    const proto::Msg repair;
    const Context background = Context::background();
    // The test doesn't advance the clock after this call, so the request itself has to wake the
    // sleeping keeper.
    co_await handlers[0].second(background, repair);
    std::function<bool()> repaired = [&] {
      // The fourth install must also wipe the old state, error and tries, which is what equality
      // with an empty CompState checks.
      return steps->count(&FakeSteps::installed) == 4 && k->snapshot().components["importer"] == CompState{};
    };
    const bool seen7 = co_await eventually(repaired);
    EXPECT_TRUE(seen7);
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

// Put together with the agent, a component given up on sends the log once (diagnostics);
// the changes before it do not.
TEST_F(KeeperFixture, AComponentGivenUpOnSendsTheLogOnce) {
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  steps->installFixes = false;
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("importer", false, steps)});
    auto core = Agent::New(ex, AgentConfig{});
    int logsSent = 0;
    attachKeeper(core, k, [] { return false; }, [&logsSent]() -> Task<void> {
      ++logsSent;
      co_return;
    });
    BackgroundRun run;
    keep(run, ex, k);
    CO_ASSERT_TRUE(co_await passEnds(60s));
    CO_ASSERT_TRUE(co_await passFor(600s));
    EXPECT_EQ(logsSent, 0) << "two tries: not given up yet";
    CO_ASSERT_TRUE(co_await passFor(3600s));
    EXPECT_EQ(k->snapshot().components["importer"].state, "failed");
    EXPECT_EQ(logsSent, 1);
    CO_ASSERT_TRUE(co_await passFor(7200s));
    EXPECT_EQ(logsSent, 1);
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

TEST_F(KeeperFixture, HoldsAUsbInstallWhileSessionsAreInProgress) {
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  // Changed by the test while the keeper may be asking through its callback, hence atomic.
  std::atomic<bool> sessions{true};
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", true, steps)});
    k->attach([&sessions] { return sessions.load(); }, [](bool) -> Task<void> { co_return; });
    BackgroundRun run;
    keep(run, ex, k);
    // Two passes go by with sessions open. The component is recorded as broken, but no try is used
    // up.
    const bool passed9 = co_await nextPass(60s);
    CO_ASSERT_TRUE(passed9);
    const bool passed10 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed10);
    CompState held = k->snapshot().components["exporter"];
    EXPECT_EQ(held.state, "broken");
    EXPECT_EQ(held.error, "USBIPD_MISSING");
    EXPECT_EQ(held.tries, 0);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 0);

    // Cleared before the clock moves, so the pass that the move starts already finds no sessions.
    sessions = false;
    advance(60s);
    // The tray program warns the user while the keeper waits before the install.
    const auto warnEnds = clock->now() + 20s;
    std::function<bool()> warning = [&] { return clock->pendingAt(warnEnds); };
    const bool seen11 = co_await eventually(warning);
    CO_ASSERT_TRUE(seen11);
    EXPECT_EQ(k->snapshot().components["exporter"].stage, "warn");
    EXPECT_EQ(steps->count(&FakeSteps::installed), 0);
    // Ends the warning; only now may the install run.
    advance(20s);
    const bool passed12 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed12);
    EXPECT_EQ(k->snapshot().components["exporter"], CompState{});
    EXPECT_EQ(steps->count(&FakeSteps::installed), 1);
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

// The fake starts out healthy, so any install would be a mistake of the keeper. Its stop makes the
// check fail with the stopped error, and its start clears exactly that error again.
TEST_F(KeeperFixture, TurningARoleBackOnRestoresTheComponent) {
  auto steps = std::make_shared<FakeSteps>();
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", true, steps)});
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed14 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed14);
    const proto::Msg welcome;
    AccountSettings settings{.welcomed = true, .exporterOff = true};
    // The account's settings reach the keeper through welcome, which must take effect without a
    // clock move.
    co_await k->welcome(welcome, settings);
    std::function<bool()> off = [&] {
      return k->snapshot().components["exporter"].state == "off" && steps->count(&FakeSteps::stopped) == 1;
    };
    const bool seen15 = co_await eventually(off);
    CO_ASSERT_TRUE(seen15);
    EXPECT_TRUE(k->isOff("exporter"));
    EXPECT_EQ(k->States(), (std::map<std::string, std::string>{{"exporter", "off"}}));

    settings.exporterOff = false;
    co_await k->welcome(welcome, settings);
    // The stopped component is started again, not reinstalled.
    std::function<bool()> on = [&] {
      return steps->count(&FakeSteps::started) == 1 && k->snapshot().components["exporter"] == CompState{};
    };
    const bool seen16 = co_await eventually(on);
    EXPECT_TRUE(seen16);
    EXPECT_FALSE(k->isOff("exporter"));
    // Zero installs proves that the component came back through start alone.
    EXPECT_EQ(steps->count(&FakeSteps::installed), 0);
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

TEST_F(KeeperFixture, ANewStampOfTheSameReleaseReinstallsWorkingComponentsOnce) {
  auto steps = std::make_shared<FakeSteps>();
  // Written before the keeper is built, so that it finds this as its earlier record. The two
  // stamps differ in the date and share the release 0.6.49.
  ASSERT_FALSE(writeAtomic(file(), R"({"stamp": "2026-12-01 0.6.49", "checked": "2026-12-01 0.6.49",
                                       "components": {"exporter": {}}})"));
  signals->stamp = "2026-12-15 0.6.49";
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", false, steps)});
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed18 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed18);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 1);
    // The check passes all along, so the install has to be a forced one.
    EXPECT_TRUE(steps->lastForce);
    compstate::File after = k->snapshot();
    // The new stamp is recorded as checked, and the two further passes below must therefore not
    // install again.
    EXPECT_EQ(after.checked, "2026-12-15 0.6.49");
    EXPECT_EQ(after.components["exporter"], CompState{});
    const bool passed19 = co_await passFor(120s);
    CO_ASSERT_TRUE(passed19);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 1);
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

struct RestartCase {
  std::string name;
  // Seconds by which the boot time differs from the recorded one. A shift of 3600 counts as a
  // restart, a shift of 100 as drift of the clock.
  int64_t bootMoved;
  std::string state;
  int installs;
};

class WindowsRestart : public KeeperFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(WindowsRestart, RetriesWhatWaitedOnlyAfterARealRestart) {
  const RestartCase& tc = GetParam();
  // Starts from a component that was given up after three tries, which the keeper would otherwise
  // leave alone.
  ASSERT_FALSE(writeAtomic(file(), R"({"boot": 1000000, "components": {"exporter":
                                       {"state": "failed", "error": "USBIPD_MISSING", "tries": 3}}})"));
  signals->boot = 1000000 + tc.bootMoved;
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", false, steps)});
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed21 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed21);
    EXPECT_EQ(k->snapshot().components["exporter"].state, tc.state);
    // The new boot time is stored in both cases, 1000100 after mere drift.
    EXPECT_EQ(k->snapshot().boot, signals->boot);
    EXPECT_EQ(steps->count(&FakeSteps::installed), tc.installs);
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

INSTANTIATE_TEST_SUITE_P(Keeper, WindowsRestart,
                         ::testing::Values(RestartCase{"restarted", 3600, "", 1},
                                           RestartCase{"clock_drift_only", 100, "failed", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(KeeperFixture, StatesTellTheHelloEachStateWithItsErrorWhereItHasOne) {
  // Records of components outside the catalogue stay as the file has them.
  ASSERT_FALSE(writeAtomic(file(), R"({"components": {
      "a": {}, "b": {"state": "off", "prev": "broken", "error": "X"},
      "c": {"state": "installing", "error": "Y"}, "d": {"state": "reboot_required", "error": "REBOOT_REQUIRED"},
      "e": {"state": "broken", "error": "USBIPD_MISSING"}, "f": {"state": "failed"}}})"));
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("works", false, std::make_shared<FakeSteps>())});
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed23 = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed23);
    // Working components, "a" and "works", are left out. Only broken and failed carry their error,
    // so X, Y and REBOOT_REQUIRED disappear, while "f" keeps the colon although it has no error.
    EXPECT_EQ(k->States(), (std::map<std::string, std::string>{{"b", "off"},
                                                               {"c", "installing"},
                                                               {"d", "reboot_required"},
                                                               {"e", "broken: USBIPD_MISSING"},
                                                               {"f", "failed: "}}));
    proto::Msg hello;
    co_await k->addToHello(hello);
    // Checked before the access below, because Info is optional and reading an empty one is
    // undefined.
    CO_ASSERT_TRUE(hello.Info.has_value());
    EXPECT_EQ(hello.Info->Components, k->States());
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

// A console run of the agent has a keeper too, which does not keep the components: it reads
// what the service's keeper wrote and never writes over it.
TEST_F(KeeperFixture, AKeeperThatDoesNotKeepReadsTheFileAndLeavesIt) {
  const std::string written = R"({"stamp": "2026-12-01 0.6.49", "components": {
      "exporter": {"state": "broken", "error": "USBIPD_MISSING", "tries": 1}}})";
  ASSERT_FALSE(writeAtomic(file(), written));
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", true, std::make_shared<FakeSteps>())});
    k->load();
    EXPECT_EQ(k->States(), (std::map<std::string, std::string>{{"exporter", "broken: USBIPD_MISSING"}}));
    std::map<std::string, bool> off{{"importer", true}};
    co_await k->SetOff(off);
    co_await k->Retry();
    EXPECT_TRUE(k->isOff("importer"));
    EXPECT_EQ(*readFile(file()), written);
  });
}

// The first "welcome" may switch a role off before the keeper starts keeping.
TEST_F(KeeperFixture, ARoleSwitchedOffBeforeTheStartIsKeptWithWhatTheFileHeld) {
  ASSERT_FALSE(writeAtomic(file(), R"({"components": {"other": {"state": "failed", "error": "X"}}})"));
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", false, std::make_shared<FakeSteps>())});
    k->load();
    std::map<std::string, bool> off{{"importer", true}};
    co_await k->SetOff(off);
    BackgroundRun run;
    keep(run, ex, k);
    const bool passed = co_await passEnds(60s);
    CO_ASSERT_TRUE(passed);
    auto saved = compstate::decode(*readFile(file()));
    CO_ASSERT_TRUE(saved);
    EXPECT_EQ(saved->off, (std::map<std::string, bool>{{"importer", true}}));
    EXPECT_EQ(saved->components["other"].state, "failed");
    const bool stopped = co_await run.stop();
    EXPECT_TRUE(stopped);
  });
}

// A stop is not a failed try: the record goes back to how it was before the try.
TEST_F(KeeperFixture, AStopDuringTheUsbWarningCountsNoTry) {
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", true, steps)});
    BackgroundRun run;
    keep(run, ex, k);
    const auto warnEnds = clock->now() + 20s;
    std::function<bool()> warning = [&] { return clock->pendingAt(warnEnds); };
    const bool warned = co_await eventually(warning);
    CO_ASSERT_TRUE(warned);
    const bool stopped = co_await run.stop();
    CO_ASSERT_TRUE(stopped);
    EXPECT_EQ(k->snapshot().components["exporter"], CompState{});
    EXPECT_EQ(steps->count(&FakeSteps::installed), 0);
  });
}

// An installer cut off halfway can leave a driver half installed: a stop leaves it running.
TEST_F(KeeperFixture, AStopWhileTheInstallerRunsNeitherEndsItNorCountsATry) {
  auto steps = std::make_shared<FakeSteps>();
  steps->checkErr = kMissing;
  steps->gate = std::make_shared<std::promise<void>>();
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto k = keeper(ex, {component("exporter", false, steps)});
    BackgroundRun run;
    keep(run, ex, k);
    std::function<bool()> installing = [&] {
      std::lock_guard lock(steps->mu);
      return steps->installing;
    };
    const bool began = co_await eventually(installing);
    CO_ASSERT_TRUE(began);
    EXPECT_EQ(k->snapshot().components["exporter"].state, "installing");
    run.ctx.cancel();
    std::function<bool()> undone = [&] { return k->snapshot().components["exporter"] == CompState{}; };
    const bool putBack = co_await eventually(undone);
    EXPECT_TRUE(putBack) << "the stop counted as a try";
    steps->gate->set_value();
    const bool stopped = co_await run.stop();
    CO_ASSERT_TRUE(stopped);
    EXPECT_EQ(steps->count(&FakeSteps::installed), 1);
    std::lock_guard lock(steps->mu);
    EXPECT_FALSE(steps->installerCanceled) << "the installer was told to stop";
  });
}

}  // namespace
}  // namespace dorv::agent::testing
