// Import readiness and recovery on a simulated computer whose usbip-win2 attaches for real: the
// readiness wait for each way a device becomes usable or stuck, the busy retries with their
// pauses, a detach during a pause, the quick re-attach after an early stream death, and the
// transfer-size setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sessions/import_ready.h"
#include "agent/sessions/import_transfer.h"
#include "import_fixture.h"
#include "platform/host.h"

namespace dorv::agent {
namespace {

using namespace import_test;
using dorv::testing::LogCapture;

// Counts the log records written when an attach command came back, busy answers included, so a
// test can wait for the n-th attempt by polling this number.
size_t attempts(Fixture& f) { return f.logs->withMessage("import: usbip attach returned").size(); }

// Moves the clock through a wait that steps by `step`, one step at a time, as the waiting task
// asks for it.
Task<bool> advanceBy(timing::ManualClock& clock, timing::Duration total, timing::Duration step) {
  // A total that is no multiple of the step runs past its end: 5900 ms in steps of 250 ms would
  // stop at 6000 ms. Callers with such a total split off the rest first. The false return tells
  // that a step found no waiting task to wake.
  for (auto done = timing::Duration::zero(); done < total; done += step) {
    if (!co_await advanceWhenWaiting(clock, step)) co_return false;
  }
  co_return true;
}

std::vector<int64_t> intsOf(const std::vector<log::Record>& records, const std::string& key) {
  std::vector<int64_t> out;
  // A record without the attribute gives -1, so it shows up as a wrong element in the comparison
  // instead of shortening the list.
  for (const auto& r : records) out.push_back(std::get<int64_t>(LogCapture::attr(r, key).value_or(int64_t{-1})));
  return out;
}

TEST(ImportReadiness, EachWayADeviceBecomesUsableOrStuckEndsTheWait) {
  struct Case {
    std::string name;
    std::string busid;
    json templates;
    std::string what;
    timing::Duration after;  // from the start of the wait, within one poll
    std::optional<timing::Duration> mountAt;
  };
  // An hour's delay keeps the volume from mounting by itself within the test, so the moment of the
  // mount is set by the loop below through mountAt.
  const json lateVolume = {{"0781:5567", {{"mount_after_ms", 3600000}}}};
  const std::vector<Case> cases = {
      {"a drive letter after four seconds", "1-3", lateVolume, "volume", 4s, 4s},
      {"a keyboard, started and settled", "1-4", json::object(), "pnp", 3s, std::nullopt},
  };
  // Every case gets a fresh computer, agent and log capture, because the checks below count
  // records and reports from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.serveFlash(c.busid);
    // The templates have to be in place before the attach order goes out, since the imported
    // device is created from them while the order is carried out.
    f.pc.editState("devtree.json", [&](json& t) { t["import_templates"] = c.templates; });
    runTask([&](auto ex) -> Task<void> {
      WsTestServer server(ex);
      CO_ASSERT_TRUE(co_await f.begin(ex, server));
      server.sendText(attachOrder("r", c.busid, true));
      // The first step report marks the start of the wait. The attach before it costs real time
      // but none on the agent's clock, which stands still until the loop below moves it.
      std::function<bool()> attached = [&] { return !Fixture::reports(server, "r", "step").empty(); };
      CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));
      const auto waitStart = f.clock->now();
      std::function<bool()> connected = [&] { return !Fixture::reports(server, "r", "connected").empty(); };
      // The next poll is due once the wait has looked at the tree again.
      std::function<bool()> polledOrDone = [&] { return f.clock->pendingAt(f.clock->now() + 250ms) || connected(); };
      // Each round moves the clock by one 250 ms poll and then lets the agent react. The 30 s
      // bound ends the loop when the device never becomes ready, and the connected() check after
      // it then fails.
      while (!connected() && f.clock->now() - waitStart < 30s) {
        // The equality is met exactly because 4 s is sixteen steps of 250 ms; a mountAt off that
        // grid would never match. The poll at 4 s has run by then, so the one at 4.25 s is the
        // first to see the volume, which still fits the upper bound below.
        if (c.mountAt && f.clock->now() - waitStart == *c.mountAt) {
          f.pc.editState("volumes.json", [](json& v) {
            for (auto& volume : v) volume["mount_at_unix_ms"] = 0;
          });
        }
        CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 250ms));
        // Without this wait the loop could step the clock again before the agent had handled the
        // last poll, and the measured time would come out too long.
        co_await eventually(polledOrDone);
      }
      CO_ASSERT_TRUE(connected());
      const auto took = f.clock->now() - waitStart;
      EXPECT_GE(took, c.after);
      EXPECT_LE(took, c.after + 250ms);
      auto ready = f.logs->withMessage("import: ready");
      CO_ASSERT_EQ(ready.size(), 1u);
      EXPECT_EQ(LogCapture::attr(ready[0], "what"), log::Value(c.what));
      EXPECT_EQ(LogCapture::attr(ready[0], "ok"), log::Value(true));
      // Storage is announced once, after the first second; a keyboard never.
      size_t disks = 0;
      for (const auto& m : Fixture::reports(server, "r", "step")) disks += m.Step == "disk";
      EXPECT_EQ(disks, c.busid == "1-3" ? 1u : 0u);
      EXPECT_FALSE(f.logs->withMessage("import: tree").empty());
      CO_ASSERT_TRUE(co_await f.run.stop());
      server.stop();
    });
  }
}

// How long each answer takes is the tracker's (unit tests); here the tree and volumes the
// simulated Windows shows are read into the summary the tracker judges.
TEST(ImportReadiness, TheTreeOfADeviceIsReadWithItsStatesClassesAndVolumes) {
  dorv::testing::SimWorld pc({.devices = {"flash"}});
  const std::string stick = "USB\\VID_0781&PID_5567\\4C530001";
  const std::string disk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
  const std::string cd = "USBSTOR\\CDROM&VEN_SANDISK\\4C530001&1";
  auto& host = plat::host();
  auto summary = lookAt(pnpTree(*host.deviceTree, stick));
  // pnpTree reads the nodes from the stick downwards and lookAt condenses them into the summary,
  // so the expectations cover both together.
  EXPECT_TRUE(summary.storage);
  EXPECT_EQ(summary.disks, std::vector<std::string>{disk});
  EXPECT_TRUE(summary.started);
  EXPECT_TRUE(mounted(*host.deviceTree, *host.volumes, summary.disks));

  // A disabled CD-ROM unit still counts as started; a node with another problem does not.
  pc.editState("devtree.json", [&](json& t) {
    // The unit needs both edits: the entry in the stick's children makes it reachable from the
    // root, and the node of its own carries class and status.
    t["nodes"][stick]["children"].push_back(cd);
    t["nodes"][cd] = {{"class", "CDROM"}, {"status", {{"started", false}, {"problem", 22}}}, {"children", json::array()}};
  });
  EXPECT_TRUE(lookAt(pnpTree(*host.deviceTree, stick)).started);
  pc.editState("devtree.json", [&](json& t) { t["nodes"][disk]["status"] = {{"started", false}, {"problem", 28}}; });
  summary = lookAt(pnpTree(*host.deviceTree, stick));
  EXPECT_FALSE(summary.started);
  // The signature lists the nodes in tree order, each as its instance id, a plus sign if it counts
  // as started, and a bar. The disk with problem 28 lacks the plus, while the disabled CD-ROM has
  // it.
  EXPECT_EQ(summary.signature, stick + "+|" + disk + "|" + cd + "+|");

  // A volume not mounted yet, and a device that is not there.
  pc.editState("volumes.json", [](json& v) { v[0]["mount_at_unix_ms"] = int64_t{1} << 50; });
  EXPECT_FALSE(mounted(*host.deviceTree, *host.volumes, {disk}));
  EXPECT_TRUE(pnpTree(*host.deviceTree, "USB\\VID_FFFF&PID_FFFF\\NONE").empty());
}

TEST(ImportReadiness, TheWaitEndsEightySecondsAfterTheAttachOrderAtTheLatest) {
  dorv::testing::SimWorld pc;
  timing::ScopedManualClock clock;
  runTask([&](auto) -> Task<void> {
    ReadyWatch watch;
    watch.vport = [] { return 0; };  // nothing on a port yet
    // The order is dated 60 s back, so of the 80 s counted from it 20 s are left for this wait,
    // which is the time checked at the end.
    watch.importStart = clock->now() - 60s;
    watch.wanted = [] { return true; };
    watch.storageSeen = []() -> Task<void> { co_return; };
    const auto begun = clock->now();
    // With use_awaitable the wait does not begin here but at the co_await below. The stepper is
    // therefore spawned in between; spawned after that co_await, it would come too late to move
    // the clock.
    auto waiting = asio::co_spawn(co_await asio::this_coro::executor, waitReady(Context::background(), watch),
                                  asio::use_awaitable);
    // Stepped through in the background while this task waits for the answer.
    auto stepper = [&]() -> Task<void> {
      // The 25 s bound lies past the expected 20 s, so a wait that ends too late shows up in the
      // final comparison instead of being cut off by the stepper. The loop also ends when
      // advanceToNext returns false.
      while (clock->now() - begun < 25s && co_await dorv::testing::advanceToNext(*clock)) {
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, stepper(), asio::detached);
    Readiness r = co_await std::move(waiting);
    EXPECT_EQ(r.what, "timeout");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(clock->now() - begun, 20s);
  });
}

// Each test gets its own Fixture, so the attempt counts start at zero and a busy_times edit does
// not reach the next test.
class ImportRecovery : public ::testing::Test {
 protected:
  void SetUp() override { f.serveFlash(); }
  Fixture f;
};

TEST_F(ImportRecovery, ADeviceBusyFiveTimesIsRetriedAfterTwoFourEightAndFifteenSeconds) {
  // Five busy answers use up the first attach and all four retries, so no attempt gets through.
  f.pc.editState("vhci.json", [](json& v) { v["busy_times"] = 5; });
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("b", "1-3", true));
    std::function<bool()> first = [&] { return attempts(f) == 1; };
    CO_ASSERT_TRUE(co_await eventually(first, kAttachLimit));
    const auto t0 = f.clock->now();
    const std::vector<timing::Duration> pauses{2s, 4s, 8s, 15s};
    for (size_t i = 0; i < pauses.size(); ++i) {
      CO_ASSERT_TRUE(co_await advanceBy(*f.clock, pauses[i], 200ms));
      // The first attempt came before the loop, so after pause number i the count must be i + 2:
      // the 2 s pause (i = 0) leads to attempt 2, the 15 s pause (i = 3) to attempt 5.
      std::function<bool()> next = [&, i] { return attempts(f) == i + 2; };
      CO_ASSERT_TRUE(co_await eventually(next, kAttachLimit));
    }
    std::function<bool()> failed = [&] { return !Fixture::reports(server, "b", "failed").empty(); };
    CO_ASSERT_TRUE(co_await eventually(failed, 10s));
    // 2 + 4 + 8 + 15 = 29 s. The failure is reported without another clock step, which shows that
    // no pause follows the fifth attempt.
    EXPECT_EQ(f.clock->now() - t0, 29s);
    EXPECT_THAT(Fixture::reports(server, "b", "failed")[0].Error, ::testing::HasSubstr("Device busy"));
    std::vector<int64_t> tries;
    for (const auto& m : Fixture::reports(server, "b", "step")) {
      if (m.Step == "busy") tries.push_back(m.Try);
    }
    // Each busy step carries the number of the retry it announces. The fifth busy answer announces
    // none, so the list ends at 4 although five tries were made.
    EXPECT_EQ(tries, (std::vector<int64_t>{1, 2, 3, 4}));
    auto retrying = f.logs->withMessage("import: device busy at the source, retrying");
    EXPECT_EQ(intsOf(retrying, "wait_ms"), (std::vector<int64_t>{2000, 4000, 8000, 15000}));
    EXPECT_EQ(intsOf(retrying, "retry"), (std::vector<int64_t>{1, 2, 3, 4}));
    auto spent = f.logs->withMessage("import: device still busy at the source, retries spent");
    EXPECT_EQ(intsOf(spent, "tries"), (std::vector<int64_t>{5}));
    EXPECT_TRUE(f.ports().empty());
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

TEST_F(ImportRecovery, ADetachDuringTheEightSecondPauseEndsTheAttachAtTheNextStep) {
  f.pc.editState("vhci.json", [](json& v) { v["busy_times"] = 5; });
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("b", "1-3", true));
    // Round one waits for attempt 1 and passes its 2 s pause, round two does the same for attempt
    // 2 and 4 s. The third attempt is left to the code below, which stays inside its 8 s pause.
    for (auto pause : {2s, 4s}) {
      const size_t before = attempts(f);
      std::function<bool()> tried = [&, before] { return attempts(f) == before + 1; };
      CO_ASSERT_TRUE(co_await eventually(tried, kAttachLimit));
      CO_ASSERT_TRUE(co_await advanceBy(*f.clock, pause, 200ms));
    }
    std::function<bool()> third = [&] { return attempts(f) == 3; };
    CO_ASSERT_TRUE(co_await eventually(third, kAttachLimit));
    CO_ASSERT_TRUE(co_await advanceBy(*f.clock, 1s, 200ms));

    server.sendText(detachOrder("b", false));
    std::function<bool()> detached = [&] { return !Fixture::reports(server, "b", "detached").empty(); };
    CO_ASSERT_TRUE(co_await eventually(detached, 10s));
    // The detached report arrives while the clock stands still; this step lets the paused attach
    // wake and notice the detach. With the 1 s before and the 7 s after it, 8.2 s have passed,
    // more than the whole pause.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 200ms));
    f.clock->advance(7s);  // had the pause gone on, a fourth attach would follow now
    // A missing attach cannot be waited for, so real time is given in which a fourth one would
    // show up in the log.
    co_await dorv::testing::realPause(500ms);
    EXPECT_EQ(attempts(f), 3u);
    EXPECT_TRUE(Fixture::reports(server, "b", "failed").empty());
    // The attach that ends in its pause adds no second detached report to the one sent for the
    // order.
    EXPECT_EQ(Fixture::reports(server, "b", "detached").size(), 1u);
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

// The stream dies before the device is ready, after `lived` on the agent's clock.
struct EarlyDeath {
  // Time from the first step report until the test cuts the stream. The limit itself is outside:
  // 5.9 s still leads to a new attach, exactly 6 s does not.
  timing::Duration lived;
  bool reattached;
};

class ImportQuickReattach : public ::testing::TestWithParam<EarlyDeath> {
 protected:
  void SetUp() override {
    f.serveFlash();
    // The drive letter never comes, so the device stays not ready.
    f.pc.editState("devtree.json", [](json& t) { t["import_templates"] = {{"0781:5567", {{"mount_after_ms", 3600000}}}}; });
  }
  Fixture f;
};

TEST_P(ImportQuickReattach, AStreamThatDiesWithinSixSecondsIsAttachedAgainOnce) {
  const EarlyDeath death = GetParam();
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("q", "1-3", true));
    std::function<bool()> attached = [&] { return !Fixture::reports(server, "q", "step").empty(); };
    CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));
    // Whole polls first, then the rest in one jump, so the stream dies at the exact time: 5900 ms
    // gives 23 polls (5750 ms) and a rest of 150 ms, 6 s gives 24 polls and no rest.
    const auto polls = death.lived / 250ms;
    CO_ASSERT_TRUE(co_await advanceBy(*f.clock, polls * 250ms, 250ms));
    f.clock->advance(death.lived - polls * 250ms);
    // Counted before the cut, so that the wait below is met by a stream closing after it and not
    // by an earlier record.
    const size_t closedBefore = f.logs->withMessage("import stream closed").size();
    f.cutLanStreams();
    std::function<bool()> closed = [&] { return f.logs->withMessage("import stream closed").size() > closedBefore; };
    CO_ASSERT_TRUE(co_await eventually(closed, 10s));
    // The decision to attach again follows the closing of the stream. The 6 s case expects no
    // record of it, so the agent gets real time to write one before the log is read.
    co_await dorv::testing::realPause(500ms);
    auto died = f.logs->withMessage("import: stream died at the start, attaching again");
    if (!death.reattached) {
      EXPECT_TRUE(died.empty());
    } else {
      CO_ASSERT_EQ(died.size(), 1u);
      // The lifetime is exactly 5900 ms and not a rounded value, because the clock moves by the
      // test's steps alone.
      EXPECT_EQ(LogCapture::attr(died[0], "lived_ms"),
                log::Value(std::chrono::duration_cast<std::chrono::milliseconds>(death.lived).count()));
      std::function<bool()> tried = [&] { return !f.logs->withMessage("import: quick re-attach").empty(); };
      // The test does not fix how long the agent pauses before the new attach: it jumps from one
      // due time to the next, with 20 ms of real time for the I/O each jump starts, and gives up
      // after 100 jumps.
      for (int i = 0; i < 100 && !tried(); ++i) {
        CO_ASSERT_TRUE(co_await dorv::testing::advanceToNext(*f.clock));
        co_await dorv::testing::realPause(20ms);
      }
      CO_ASSERT_TRUE(tried());
      EXPECT_EQ(LogCapture::attr(f.logs->withMessage("import: quick re-attach")[0], "try"), log::Value(int64_t{1}));
      EXPECT_EQ(f.logs->withMessage("import: stream died at the start, attaching again").size(), 1u);
    }
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

// The two values sit on either side of the limit. The test names come from the flag alone and
// googletest requires them to be unique, so a third value needs another naming rule.
INSTANTIATE_TEST_SUITE_P(Lived, ImportQuickReattach,
                         ::testing::Values(EarlyDeath{5900ms, true}, EarlyDeath{6s, false}),
                         [](const auto& info) { return info.param.reattached ? "JustUnderSixSeconds" : "SixSeconds"; });

TEST(ImportTransferSetting, TheKeyIsMadeOnlyWhenAskedForAndOnlyItsOwnIsUndone) {
  dorv::testing::SimWorld pc;
  dorv::testing::ScopedLogCapture logs;
  auto& registry = *plat::host().registry;
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\usbstor\\07815567";
  const auto hklm = plat::Hive::LocalMachine;

  ::setenv("DORV_IMPORT_MAX_TRANSFER", "65536", 1);
  auto undo = bigTransfers("07815567");
  EXPECT_EQ((*registry.get(hklm, key, "MaximumTransferLength"))->dword, 65536u);
  undo();
  // Undo takes away the whole key, not just the value, since bigTransfers had created it.
  EXPECT_FALSE(*registry.keyExists(hklm, key));
  // The model comes from the other computer: one with a separator names no key of ours.
  for (const char* model : {"0781\\567", "..\\Enum0", "0781/567"}) (void)bigTransfers(model);
  EXPECT_FALSE(*registry.keyExists(hklm, "SYSTEM\\CurrentControlSet\\Control\\usbstor\\0781"));
  EXPECT_FALSE(*registry.keyExists(hklm, "SYSTEM\\CurrentControlSet\\Control\\usbstor\\.."));
  EXPECT_FALSE(*registry.keyExists(hklm, "SYSTEM\\CurrentControlSet\\Control\\usbstor\\0781/567"));

  // A key someone else made is left as it is, and so is a model that is not one.
  ASSERT_FALSE(registry.set(hklm, key, "MaximumTransferLength", plat::RegValue::ofDword(131072)));
  bigTransfers("07815567")();
  bigTransfers("0781")();
  EXPECT_EQ((*registry.get(hklm, key, "MaximumTransferLength"))->dword, 131072u);
  EXPECT_FALSE(logs->withMessage("usbstor transfer length: the key is there already, not touched").empty());

  ::setenv("DORV_IMPORT_MAX_TRANSFER", "0x10000", 1);
  EXPECT_EQ(importTransfer(), 0u);
  EXPECT_FALSE(logs->withMessage("DORV_IMPORT_MAX_TRANSFER ignored: bytes, a multiple of 4096 up to 16 MiB, or «default»")
                   .empty());

  // Without a size, a stale 1 MiB key of an earlier version goes; one with more in it stays.
  ::setenv("DORV_IMPORT_MAX_TRANSFER", "default", 1);
  ASSERT_FALSE(registry.set(hklm, key, "MaximumTransferLength", plat::RegValue::ofDword(1u << 20)));
  // The second value is what protects the key: the same call removes it further down, once Other
  // is deleted.
  ASSERT_FALSE(registry.set(hklm, key, "Other", plat::RegValue::ofDword(1)));
  bigTransfers("07815567")();
  EXPECT_TRUE(*registry.keyExists(hklm, key));
  ASSERT_FALSE(registry.deleteValue(hklm, key, "Other"));
  // The undo is not called here, so the removal checked next is done by bigTransfers itself.
  bigTransfers("07815567");
  EXPECT_FALSE(*registry.keyExists(hklm, key));
  EXPECT_FALSE(logs->withMessage("usbstor transfer length: stale 1 MiB key removed").empty());
  ::unsetenv("DORV_IMPORT_MAX_TRANSFER");
}

}  // namespace
}  // namespace dorv::agent
