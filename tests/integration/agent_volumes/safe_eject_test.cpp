// Safe eject of the stick imported at a virtual port: the clean eject, the open-files warning
// (files closed within the grace, still open after it, or the grace cut short), no warning,
// the wrong number of devices on the port, and Windows not answering a flush or an eject
// request.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "agent/volumes/eject_errors.h"
#include "agent/volumes/eject_request.h"
#include "agent/volumes/flush.h"
#include "agent/volumes/safe_eject.h"
#include "base/offload.h"
#include "platform/host.h"
#include "support/blocking_gate.h"
#include "volumes_fixture.h"

namespace dorv::agent::volumes {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using namespace std::chrono_literals;

// The name in the message is the volume's; the program holding the file appears only in what the
// user is told and in the log of the veto's holders.
const std::string kVetoedByWord =
    "SAFE_EJECT_VETOED: Windows refused to release the device (veto 6 " + kStickVolume + ")";

// The open-files warning with a fixed grace; remembers what the user was told.
struct Warning {
  timing::Duration grace;
  // Shared, because the callbacks copy these pointers: what they record is visible through the
  // Warning, and they stay valid after a temporary Warning is gone.
  std::shared_ptr<std::vector<std::vector<std::string>>> told = std::make_shared<std::vector<std::vector<std::string>>>();
  std::shared_ptr<timing::Duration> left = std::make_shared<timing::Duration>();

  OpenWarn callbacks() const {
    OpenWarn w;
    // A coroutine lambda reaches its captures through the closure object, so the OpenWarn that
    // holds it has to live until the returned task has ended.
    w.held = [told = told, left = left](std::vector<std::string> names, timing::Duration wait) -> Task<void> {
      told->push_back(std::move(names));
      *left = wait;
      // Nothing is awaited here; the co_return is what makes the lambda a coroutine.
      co_return;
    };
    w.grace = [grace = grace]() -> Task<timing::Duration> { co_return grace; };
    return w;
  }

  // True once the user was told of the open files.
  Task<bool> given() const {
    std::function<bool()> toldOnce = [told = told] { return !told->empty(); };
    co_return co_await dorv::testing::eventually(toldOnce);
  }
};

class SafeEject : public VolumesWorld {
 protected:
  // The stick's node is plugged with veto_while_busy set, so a name in busy_by makes the simulated
  // Windows refuse the eject for as long as it stays there.
  void plugStickHeldByWord() {
    plugStick();
    editVolume(kStickVolume, [](json& v) { v["busy_by"] = {"WINWORD.EXE"}; });
  }
};

// The path without obstacles: one flush, one eject request that is granted, and neither a warning
// nor a lock on the way.
TEST_F(SafeEject, ACleanEjectFlushesOnceAsksOnceAndKeepsNothing) {
  plugStick();
  withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    Ejected e = co_await storage.importEject().safeEject(Context::background(), kPort, warning.callbacks());
    EXPECT_FALSE(e.err) << e.err.message();
    EXPECT_EQ(volume(kStickVolume).value("flushes", 0), 1);
    EXPECT_TRUE(ejected(kStick));
    EXPECT_EQ(logged("eject: done"), 1u);
    EXPECT_TRUE(warning.told->empty());
    e.release();
    EXPECT_EQ(volume(kStickVolume).value("locks", 0), 0) << "nothing was locked, so nothing to release";
  });
}

// The flush is made to fail by pointing the volume at a socket nobody serves. The failure has to
// show as a warning, without the success line, and must not keep the eject from being asked for.
TEST_F(SafeEject, AFlushThatFailsIsLoggedAsFailedAndTheEjectGoesOn) {
  plugStick();
  // The imported disk's cache sits in a worker that is not there.
  editVolume(kStickVolume, [&](json& v) { v["block"] = pc.root() + "/pipes/no-worker.sock"; });
  withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    Ejected e = co_await storage.importEject().safeEject(Context::background(), kPort, warning.callbacks());
    EXPECT_FALSE(e.err) << e.err.message();
    EXPECT_EQ(logged("eject: volume flush failed", log::Level::Warn), 1u);
    EXPECT_EQ(logged("eject: volume flushed"), 0u);
    EXPECT_TRUE(ejected(kStick));
    e.release();
  });
}

// Traced on the manual clock: refused and told at 0 s, refused again at 3 s, file closed, granted
// at 6 s. That makes two tries after the warning, while the veto itself is logged once.
TEST_F(SafeEject, FilesClosedWithinTheGraceLetTheEjectThrough) {
  plugStickHeldByWord();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    auto ejecting = start(ex, storage.importEject().safeEject(Context::background(), kPort, warning.callbacks()));
    CO_ASSERT_TRUE(co_await warning.given());
    EXPECT_EQ(warning.told->front(), std::vector<std::string>{"WINWORD.EXE"});
    EXPECT_GT(*warning.left, 0s);
    EXPECT_LE(*warning.left, 15s);
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 3s));
    // A timer due 3 s from now shows that the try at 3 s is over and the next pause has begun.
    // Without this wait, the check below could run before that try, and the file could be closed
    // in time for it.
    std::function<bool()> secondPause = [&] { return clock->pendingAt(clock->now() + 3s); };
    CO_ASSERT_TRUE(co_await eventually(secondPause));
    EXPECT_FALSE(ejecting.ready()) << "Word still holds the file after 3 s";
    editVolume(kStickVolume, [](json& v) { v["busy_by"] = json::array(); });
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 3s));
    std::function<bool()> done = [&] { return ejecting.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_FALSE(ejecting->err) << ejecting->err.message();
    EXPECT_TRUE(ejected(kStick));
    auto after = logs->withMessage("eject: done after the open-files warning");
    CO_ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(*testing::LogCapture::attr(after[0], "tries")), 2);
    EXPECT_EQ(logged("eject: vetoed"), 1u);
  });
}

// Here the file stays open for the whole grace. The device is then taken anyway: the volume is
// dismounted although its lock is refused, and the caller still gets the veto as the error.
TEST_F(SafeEject, FilesStillOpenAfterTheGraceAreCutOffAndTheVetoReported) {
  plugStickHeldByWord();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    auto ejecting = start(ex, storage.importEject().safeEject(Context::background(), kPort, warning.callbacks()));
    CO_ASSERT_TRUE(co_await warning.given());
    // Five pauses of 3 s use up the grace of 15 s.
    for (int pause = 0; pause < 5; ++pause) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 3s));
    std::function<bool()> done = [&] { return ejecting.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_TRUE(ejecting->err.is(kEjectVetoed));
    EXPECT_EQ(ejecting->err.message(), kVetoedByWord);
    EXPECT_FALSE(ejected(kStick));
    const json v = volume(kStickVolume);
    EXPECT_TRUE(v.value("dismounted", false));
    EXPECT_GE(v.value("lock_refusals", 0), 1) << "Word's open file keeps the lock from being taken";
    EXPECT_EQ(logged("eject: files still open after the warning, taking it"), 1u);
    EXPECT_EQ(warning.told->size(), 1u);
    // Waited for and not read at once, so the test does not depend on this line being logged
    // before the eject's result is in.
    std::function<bool()> holders = [&] { return !logs->withMessage("eject: veto holders").empty(); };
    CO_ASSERT_TRUE(co_await eventually(holders));
    auto line = logs->withMessage("eject: veto holders").front();
    EXPECT_THAT(std::get<std::string>(*testing::LogCapture::attr(line, "holders")), ::testing::HasSubstr("WINWORD.EXE"));
    ejecting->release();
  });
}

// The caller cuts the grace short (the agent stops): the wait is over at once, and the device is
// taken as after a grace run out, its volumes flushed, locked and dismounted first.
TEST_F(SafeEject, AGraceCutShortTakesTheDeviceAtOnceLockedAndDismounted) {
  plugStickHeldByWord();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    OpenWarn warn = warning.callbacks();
    // A context apart from the one given to safeEject: cancelling it ends the wait for the files,
    // while the eject itself runs on and can still flush, lock and dismount.
    const Context cut = Context::background().withCancel();
    warn.cut = cut;
    auto ejecting = start(ex, storage.importEject().safeEject(Context::background(), kPort, warn));
    CO_ASSERT_TRUE(co_await warning.given());
    // The cut has to meet a pause that is already running, so the test waits until its timer is
    // set.
    std::function<bool()> pausing = [&] { return clock->pendingAt(clock->now() + 3s); };
    CO_ASSERT_TRUE(co_await eventually(pausing));
    cut.cancel();
    std::function<bool()> done = [&] { return ejecting.ready(); };
    // The clock is not moved between the cancel and this wait, so a result here can only come from
    // the cut.
    const bool early = co_await eventually(done);
    EXPECT_TRUE(early) << "the grace ran on";
    // Runs only when the cut had no effect: the failure is already recorded, and playing out the
    // grace (5 x 3 s) lets the eject end instead of leaving it waiting on the clock.
    for (int pause = 0; pause < 5 && !early; ++pause) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 3s));
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_EQ(ejecting->err.message(), kVetoedByWord);
    const json v = volume(kStickVolume);
    EXPECT_TRUE(v.value("dismounted", false));
    EXPECT_EQ(v.value("flushes", 0), 2) << "before the eject request, and with the lock";
    EXPECT_EQ(logged("eject: files still open after the warning, taking it"), 1u);
    ejecting->release();
  });
}

// Without the warning (off, or a grace of 0) a refused device is taken at once: its volumes
// stay locked and dismounted until the release after the detach.
TEST_F(SafeEject, WithoutAGraceARefusedDeviceIsLockedDismountedAndTakenAtOnce) {
  // A grace of 0 and no OpenWarn at all have to lead to the same result, so both cases share one
  // body.
  struct Case {
    std::string name;
    std::optional<timing::Duration> grace;  // none: no warning at all
  };
  const std::vector<Case> cases = {{"grace 0", 0s}, {"no warning", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugStick();
    editNode(kStick, [](json& n) {
      // The refusal is set on the device node and not through an open file, so the volume's lock
      // can be taken here, unlike in the tests where Word holds a file.
      n["eject"]["veto_type"] = 5;
      n["eject"]["veto_name"] = "\\Driver\\cdfs";
    });
    withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
      std::optional<OpenWarn> warn;
      // The temporary Warning is gone after this statement; its callbacks own a copy of the grace
      // and share the records.
      if (c.grace) warn = Warning{*c.grace}.callbacks();
      Ejected e = co_await storage.importEject().safeEject(Context::background(), kPort, warn);
      EXPECT_EQ(e.err.message(), "SAFE_EJECT_VETOED: Windows refused to release the device (veto 5 \\Driver\\cdfs)");
      json v = volume(kStickVolume);
      // The error does not undo the lock: the result keeps the volume's handle until release() is
      // called.
      EXPECT_TRUE(v.value("locked", false));
      EXPECT_TRUE(v.value("dismounted", false));
      e.release();
      EXPECT_FALSE(volume(kStickVolume).value("locked", false)) << "the release closes the kept handle";
    });
    // Undoes plugStick for the next case: the stick's volume was appended last, and the hub is
    // emptied so that the port again gets exactly one device. The node itself may stay, since
    // plugging again overwrites it along with its veto.
    pc.editState("volumes.json", [](json& v) { v.erase(v.size() - 1); });
    pc.editState("devtree.json", [](json& t) { t["nodes"][simworld::kUdeRootHub]["children"] = json::array(); });
  }
}

// With no device or with two, it is unclear which one to eject, so no request is made and the
// error gives the number found. Volumes that are there are still flushed.
TEST_F(SafeEject, APortWithoutExactlyOneDeviceIsOnlyFlushed) {
  struct Case {
    std::string name;
    int devices;
  };
  // The empty port has to come first, because nothing unplugs the devices of the second case.
  for (const auto& c : std::vector<Case>{{"none", 0}, {"two", 2}}) {
    SCOPED_TRACE(c.name);
    if (c.devices == 2) {
      plugStick();
      // Has neither disk nor CD-ROM, yet counts as a candidate because its node carries the same
      // port address.
      plugImported("USB\\VID_1234&PID_0001\\SECOND", false, false);
    }
    withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
      Ejected e = co_await storage.importEject().safeEject(Context::background(), kPort, std::nullopt);
      EXPECT_EQ(e.err.message(), fmt::format("imported device on port 1: found {} candidates", c.devices));
    });
    EXPECT_FALSE(ejected(kStick));
    if (c.devices == 2) {
      EXPECT_EQ(volume(kStickVolume).value("flushes", 0), 1);
    }
  }
}

// The test jumps the manual clock by 120 s while the simulated flush is still in its 1500 ms, so
// the limit is reached first. A volume that does not answer ends the whole eject: the device is
// not asked to go.
TEST_F(SafeEject, AFlushThatNeverEndsTimesOut) {
  plugStick();
  editVolume(kStickVolume, [](json& v) { v["flush_ms"] = 1500; });
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    auto ejecting = start(ex, storage.importEject().safeEject(Context::background(), kPort, std::nullopt));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 120s));
    std::function<bool()> done = [&] { return ejecting.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_TRUE(ejecting->err.is(kVolumeTimeout));
    EXPECT_EQ(ejecting->err.message(), "SAFE_EJECT_TIMEOUT: the volume does not answer Windows");
    EXPECT_FALSE(ejected(kStick)) << "no eject request after a hung flush";
  });
}

// Calls the timed flush directly, with locking on, to follow what becomes of it after its caller
// has been answered. The handles it obtains late have no owner any more, so the volume must not
// stay locked.
TEST_F(SafeEject, ALockingFlushThatEndsLateIsReleasedAtOnce) {
  plugStick();
  editVolume(kStickVolume, [](json& v) { v["flush_ms"] = 1500; });
  withStorage([&](asio::any_io_executor ex, StorageRelease&) -> Task<void> {
    TaskGroup tasks(ex, "test");
    auto flushing = start(ex, flushTimed(tasks, Context::background(), kStick, true));
    std::function<bool()> hanging = [&] { return volume(kStickVolume).value("locked", false); };
    CO_ASSERT_TRUE(co_await eventually(hanging));  // the flush got to its hanging part
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 120s));
    std::function<bool()> done = [&] { return flushing.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_TRUE(flushing->err.is(kVolumeTimeout));
    // The caller has its timeout by now, but the flush is still running in the group. Only after
    // the join has it ended, and only then does the lock's state below mean anything.
    co_await tasks.join();
    json v = volume(kStickVolume);
    EXPECT_EQ(v.value("locks", 0), 1);
    EXPECT_TRUE(v.value("dismounted", false));
    EXPECT_FALSE(v.value("locked", false)) << "the late flush's handles were closed";
  });
}

// No answer within 15 s is handled differently from a veto: the user gets no warning and no grace,
// and the volume is locked and dismounted at once. The lock is kept until release().
TEST_F(SafeEject, AnEjectRequestThatNeverAnswersLocksAndDismounts) {
  plugStick();
  editNode(kStick, [](json& n) { n["eject"]["delay_ms"] = 1500; });
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    Warning warning{15s};
    auto ejecting = start(ex, storage.importEject().safeEject(Context::background(), kPort, warning.callbacks()));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 15s));
    std::function<bool()> done = [&] { return ejecting.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    // Both timeouts begin with SAFE_EJECT_TIMEOUT; the error kind tells an unresponsive device
    // from an unresponsive volume.
    EXPECT_TRUE(ejecting->err.is(kDeviceTimeout));
    EXPECT_EQ(ejecting->err.message(), "SAFE_EJECT_TIMEOUT: the device does not answer Windows");
    EXPECT_TRUE(volume(kStickVolume).value("locked", false));
    EXPECT_TRUE(volume(kStickVolume).value("dismounted", false));
    EXPECT_TRUE(warning.told->empty()) << "no warning when Windows does not answer";
    ejecting->release();
    EXPECT_FALSE(volume(kStickVolume).value("locked", false));
  });
}

// Fills the lane for calls that may hang, so that the eject request has to queue. Its caller gives
// up at 15 s, and a thread that becomes free later must not carry the request out, as the device
// would go after the caller was told that there was no answer.
TEST_F(SafeEject, AnEjectRequestGivenUpBeforeAThreadTookItIsNeverMade) {
  plugStick();
  auto node = plat::currentHost()->deviceTree->locate(kStick);
  ASSERT_TRUE(node) << node.error().message();
  auto hung = std::make_shared<dorv::testing::Gate>();
  // Taken from the lane itself, so the test still fills it if the limit changes.
  const size_t threads = laneLimit(Lane::MayHang);
  withStorage([&](asio::any_io_executor ex, StorageRelease&) -> Task<void> {
    TaskGroup tasks(ex, "test");
    for (size_t i = 0; i < threads; ++i) {
      auto flush = [hung] { hung->wait(); };
      tasks.spawn("hung flush", offload(Lane::MayHang, flush));
    }
    // Only when every thread of the lane waits at the gate is it certain that the request below
    // finds none free.
    std::function<bool()> held = [&] { return hung->waiting() == threads; };
    CO_ASSERT_TRUE(co_await eventually(held));
    auto asking = start(ex, requestEject(tasks, Context::background(), *node));
    // From here to the opening of the gate the checks are EXPECTs: an early return would skip the
    // opening and leave the lane's threads blocked.
    EXPECT_TRUE(co_await advanceWhenWaiting(*clock, 15s));
    std::function<bool()> answered = [&] { return asking.ready(); };
    EXPECT_TRUE(co_await eventually(answered));
    // Frees the threads; the join then waits for what the group still has, so a request made late
    // would have happened before the final check on the device.
    hung->open();
    co_await tasks.join();
    CO_ASSERT_TRUE(asking.ready());
    EXPECT_EQ(asking->answer, EjectAnswer::NoAnswer);
  });
  EXPECT_FALSE(ejected(kStick)) << "the request was made after the caller had given up on it";
}

// The second call goes to a port without a device and has to pass without effect, which is why the
// volume counts one flush. No lock and no eject either: this call only writes out what is cached.
TEST_F(SafeEject, FlushImportFlushesTheOneDeviceOnThePort) {
  plugStick();
  withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
    co_await storage.importEject().flushImport(Context::background(), kPort);
    co_await storage.importEject().flushImport(Context::background(), kPort + 1);
  });
  json v = volume(kStickVolume);
  EXPECT_EQ(v.value("flushes", 0), 1);
  EXPECT_EQ(v.value("locks", 0), 0);
  EXPECT_FALSE(ejected(kStick));
}

}  // namespace
}  // namespace dorv::agent::volumes
