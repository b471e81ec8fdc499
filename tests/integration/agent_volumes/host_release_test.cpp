// Freeing this computer's own volumes on a shared device before it is unbound: locked and
// dismounted when nothing holds them, refused while a program has files open (the repeat
// logged at debug level only), one release per device at a time, bounded by 120 s, and the
// unbind of the real unshare path stopped by a busy volume.

#include "agent/tools/usbipd.h"
#include "volumes_fixture.h"

namespace dorv::agent::volumes {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using namespace std::chrono_literals;

// The busy message names the volume in parentheses. The tests compare the full text, so a change
// of wording has to be made here too.
const std::string kFlashBusy =
    "HOST_VOLUME_BUSY: a program on this computer has files open on the device (" + kFlashVolume + ")";

class HostVolumes : public VolumesWorld {
 protected:
  void holdFlash() {
    // Any name in busy_by makes the simulated volume refuse a lock; an empty list frees it again.
    editVolume(kFlashVolume, [](json& v) { v["busy_by"] = {"WINWORD.EXE"}; });
  }
  bool boundNow() { return !pc.state("devtree.json")["nodes"][kFlash]["usbipd"]["persisted_guid"].is_null(); }

  // A release of the flash drive that finds its volume busy: its two pauses of 150 ms passed.
  Task<Error> freeBusy(asio::any_io_executor ex, StorageRelease& storage) {
    // The release runs beside the test because it sleeps on the manual clock. Awaiting it here
    // would never end, since nobody would be left to advance the time.
    auto freeing = start(ex, storage.hostVolumes().freeHostVolumes(Context::background(), kFlash));
    for (int pause = 0; pause < 2; ++pause) {
      const bool paused = co_await advanceWhenWaiting(*clock, 150ms);
      // Failures come back as an Error with a text of their own, so a caller that compares the
      // message with kFlashBusy fails and shows which step went wrong.
      if (!paused) co_return Error::make("no pause between lock tries");
    }
    std::function<bool()> done = [&] { return freeing.ready(); };
    const bool ended = co_await eventually(done);
    if (!ended) co_return Error::make("the release did not end");
    co_return *freeing;
  }
};

TEST_F(HostVolumes, AnUnusedVolumeIsLockedDismountedAndClosed) {
  // The clock is never advanced here, so a free volume has to be released at the first try,
  // without a pause.
  withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
    Error err = co_await storage.hostVolumes().freeHostVolumes(Context::background(), kFlash);
    EXPECT_FALSE(err) << err.message();
  });
  json v = volume(kFlashVolume);
  EXPECT_EQ(v.value("locks", 0), 1);
  EXPECT_EQ(v.value("flushes", 0), 1);
  EXPECT_TRUE(v.value("dismounted", false));
  EXPECT_FALSE(v.value("locked", false)) << "no handle is kept";
  EXPECT_EQ(logged("unshare: host volume locked and dismounted"), 1u);
}

TEST_F(HostVolumes, ADeviceWithoutVolumesIsFreeAtOnce) {
  withStorage([&](asio::any_io_executor, StorageRelease& storage) -> Task<void> {
    // No node of the simulated tree has this id. The release succeeds, and the check below shows
    // that it did not lock the flash drive's volume instead.
    Error err = co_await storage.hostVolumes().freeHostVolumes(Context::background(), "USB\\VID_DEAD&PID_BEEF\\0");
    EXPECT_FALSE(err) << err.message();
  });
  EXPECT_EQ(volume(kFlashVolume).value("locks", 0), 0);
}

TEST_F(HostVolumes, ABusyVolumeRefusesTheReleaseAndTheRepeatIsLoggedAtDebugLevel) {
  holdFlash();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    Error first = co_await freeBusy(ex, storage);
    EXPECT_TRUE(first.is(tools::kHostVolumeBusy));
    EXPECT_EQ(first.message(), kFlashBusy);
    // One try before each of the two pauses and one after the last make three refusals. The count
    // is read before the second release, which makes tries of its own.
    EXPECT_EQ(volume(kFlashVolume).value("lock_refusals", 0), 3) << "three tries";
    // The repeat must go through the same StorageRelease, because the test expects it to know that
    // this refusal was already reported.
    Error second = co_await freeBusy(ex, storage);
    EXPECT_EQ(second.message(), kFlashBusy);
  });
  EXPECT_EQ(logged("unshare: host volume in use, not unbinding", log::Level::Info), 1u);
  EXPECT_EQ(logged("unshare: host volume in use, not unbinding", log::Level::Debug), 1u);
  EXPECT_FALSE(volume(kFlashVolume).value("dismounted", false));
  EXPECT_FALSE(volume(kFlashVolume).value("locked", false));
}

TEST_F(HostVolumes, ASecondReleaseWhileTheFirstRunsTimesOutAtOnce) {
  holdFlash();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    auto first = start(ex, storage.hostVolumes().freeHostVolumes(Context::background(), kFlash));
    // One of the two pauses has passed, so the first release is now midway and waiting for its
    // next try.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 150ms));
    // Awaited directly, with the clock standing still: the call can only return if it gives up at
    // once instead of queueing behind the first release.
    Error second = co_await storage.hostVolumes().freeHostVolumes(Context::background(), kFlash);
    EXPECT_EQ(second.message(), "HOST_VOLUME_TIMEOUT: the volume does not answer Windows, not unbinding");
    EXPECT_FALSE(first.ready());
    // The refused second call must not disturb the first, which still takes its remaining pause
    // and ends with its own busy error.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 150ms));
    std::function<bool()> done = [&] { return first.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_TRUE(first->is(tools::kHostVolumeBusy));
    editVolume(kFlashVolume, [](json& v) { v["busy_by"] = json::array(); });
    // With the holder gone this succeeds at the first try. It would time out like the second call
    // if the finished release still counted as running.
    Error after = co_await storage.hostVolumes().freeHostVolumes(Context::background(), kFlash);
    EXPECT_FALSE(after) << "the device is free to release again: " << after.message();
  });
}

TEST_F(HostVolumes, AReleaseThatHangsTimesOutAndFinishesInTheBackground) {
  // The flush takes 1.5 s of real time, while the 120 s limit runs on the manual clock. The test
  // can thus pass the limit while the flush is still going on.
  editVolume(kFlashVolume, [](json& v) { v["flush_ms"] = 1500; });
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    auto freeing = start(ex, storage.hostVolumes().freeHostVolumes(Context::background(), kFlash));
    std::function<bool()> hanging = [&] { return volume(kFlashVolume).value("locked", false); };
    CO_ASSERT_TRUE(co_await eventually(hanging));  // the release got to its hanging flush
    // Advancing before the volume is locked could let the limit expire before the release reached
    // its flush, and the test would no longer cover a hang there.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 120s));
    std::function<bool()> done = [&] { return freeing.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
    EXPECT_TRUE(freeing->is(tools::kHostVolumeTimeout));
  });
  // Read only after withStorage has returned: by then the late release must have dismounted the
  // volume and given up its lock.
  json v = volume(kFlashVolume);
  EXPECT_TRUE(v.value("dismounted", false)) << "the late release went on to the end";
  EXPECT_FALSE(v.value("locked", false));
}

TEST_F(HostVolumes, UnsharingADeviceWhoseVolumeIsBusyLeavesItShared) {
  // The volume is busy before the device is even shared, so the bind below also shows that open
  // files do not stop a share, only an unshare.
  holdFlash();
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    const tools::HostVolumes volumes = storage.hostVolumes();
    Error bound = co_await tools::bind(Context::background(), "1-3", true, volumes);
    CO_ASSERT_FALSE(bound);
    CO_ASSERT_TRUE(boundNow());
    auto unbinding = start(ex, tools::bind(Context::background(), "1-3", false, volumes));
    // The unbind goes through the same release as above, so it needs the same two pauses before it
    // reports the volume as busy.
    for (int pause = 0; pause < 2; ++pause) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 150ms));
    std::function<bool()> done = [&] { return unbinding.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done, 30s));
    EXPECT_TRUE(unbinding->is(tools::kHostVolumeBusy));
    EXPECT_EQ(unbinding->message(), kFlashBusy);
    // The code is the part of the message before the colon, without the explanation and the
    // volume.
    EXPECT_EQ(tools::unshareCode(*unbinding), "HOST_VOLUME_BUSY");
  });
  EXPECT_TRUE(boundNow()) << "still shared";
}

}  // namespace
}  // namespace dorv::agent::volumes
