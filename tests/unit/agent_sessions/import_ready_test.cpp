// How an imported device's tree is read and judged: the summary of its nodes, the choice among
// several devices on one port, the tracker's answers over time, and the transfer-size setting.

#include <gtest/gtest.h>

#include "agent/sessions/import_ready.h"
#include "agent/sessions/import_transfer.h"

namespace dorv::agent {
namespace {

using namespace std::chrono_literals;

// Sample nodes: an id, a class and two flags. The last flag is the one that shows in a signature
// as a + after the id.
const PnpNode kStick{"USB\\VID_0781&PID_5567\\1", "USB", true, true};
const PnpNode kDisk{"USBSTOR\\DISK\\1", "DiskDrive", false, true};
const PnpNode kCdrom{"USBSTOR\\CDROM\\1", "CDROM", false, true};
const PnpNode kKeyboard{"USB\\VID_413C&PID_2113\\1", "HIDClass", false, true};
const PnpNode kHidStarting{"HID\\VID_413C&PID_2113\\1", "Keyboard", false, false};

TEST(ImportTree, SummaryNamesStorageDisksStartAndSignature) {
  auto stick = lookAt({kStick, kDisk, kCdrom});
  EXPECT_TRUE(stick.storage);
  // With a disk drive present the CD-ROM is left out of the list altogether; it is named only when
  // it is the sole drive, as in cdOnly below.
  EXPECT_EQ(stick.disks, std::vector<std::string>{kDisk.id});  // disk drives before CD-ROM drives
  EXPECT_TRUE(stick.started);
  // Each node adds its id, a + if it is running, and a bar, in input order. A node that appears,
  // leaves or starts thus changes the signature.
  EXPECT_EQ(stick.signature, kStick.id + "+|" + kDisk.id + "+|" + kCdrom.id + "+|");

  auto cdOnly = lookAt({kStick, kCdrom});
  EXPECT_EQ(cdOnly.disks, std::vector<std::string>{kCdrom.id});

  auto keyboard = lookAt({kKeyboard, kHidStarting});
  EXPECT_FALSE(keyboard.storage);
  EXPECT_FALSE(keyboard.started);
  EXPECT_EQ(keyboard.signature, kKeyboard.id + "+|" + kHidStarting.id + "|");

  // An empty tree does not count as started, although no node in it is failing.
  EXPECT_FALSE(lookAt({}).started);
  EXPECT_TRUE(lookAt({{"X", "diskdrive", false, true}}).storage);  // classes ignore case

  EXPECT_TRUE(hasClass08({"USB\\Class_03", "usb\\class_08&SubClass_06"}));
  EXPECT_FALSE(hasClass08({"USB\\Class_03", "USBSTOR\\Disk", "USB\\Class_0"}));
}

// The model is eight hex digits, vendor then product: 07815567 matches VID_0781&PID_5567 in either
// case. Filtering never leaves the list empty, because with no match or a malformed model the
// input comes back as it was.
TEST(ImportTree, SeveralDevicesOnAPortAreNarrowedToTheSessionsModel) {
  const std::vector<std::string> two{"USB\\VID_413C&PID_2113\\1", "usb\\vid_0781&pid_5567\\2"};
  EXPECT_EQ(ofModel(two, "07815567"), std::vector<std::string>{two[1]});
  EXPECT_EQ(ofModel(two, "12345678"), two);  // none kept: unchanged
  EXPECT_EQ(ofModel(two, "0781556"), two);   // not a model
  EXPECT_EQ(ofModel({two[0]}, "07815567"), std::vector<std::string>{two[0]});  // one: unchanged
}

// The tracker over a timeline: each step is a look at the tree at a time, with its answer.
struct Look {
  timing::Duration at;
  std::vector<PnpNode> nodes;
  bool mounted = false;
  // Empty while the tracker should keep waiting.
  std::optional<std::string> answer;
};

// One tracker sees all the looks in order, since its answer depends on how long the tree has
// stayed the same. Times are offsets added to t0, so nothing sleeps.
void follow(const std::string& name, const std::vector<Look>& looks) {
  SCOPED_TRACE(name);
  ReadyTracker tracker;
  const auto t0 = timing::Clock::now();
  for (const auto& look : looks) {
    const bool isMounted = look.mounted;
    auto got = tracker.next(lookAt(look.nodes), [isMounted] { return isMounted; }, t0 + look.at);
    EXPECT_EQ(got, look.answer) << "at " << timing::formatDuration(look.at);
  }
}

TEST(ImportTree, TheTrackerAnswersOnceTheDeviceIsUsableOrStuck) {
  PnpNode problem = kDisk;
  problem.ok = false;
  PnpNode disabledCd = kCdrom;  // problem 22 reads as ok
  follow("a volume is mounted at once", {{0s, {kStick, kDisk}, true, "volume"}});
  follow("a volume after four seconds",
         {{0s, {kStick}}, {1s, {kStick, kDisk}}, {4s, {kStick, kDisk}, true, "volume"}});
  // The second node starts at 1s, which changes the tree, so the three quiet seconds end at 4s and
  // not at 3s.
  follow("a keyboard settles for three seconds",
         {{0s, {kKeyboard, kHidStarting}},
          {1s, {kKeyboard, kKeyboard}},
          {3900ms, {kKeyboard, kKeyboard}},
          {4s, {kKeyboard, kKeyboard}, false, "pnp"}});
  // Storage waits longer than a keyboard: the disk appears at 2s and the tracker gives up 20
  // seconds later, at 22s.
  follow("a disk that never gets a volume",
         {{0s, {kStick}}, {2s, {kStick, kDisk}}, {21900ms, {kStick, kDisk}}, {22s, {kStick, kDisk}, false, "no volume"}});
  // The same 20 seconds apply to a node that is not ok, counted from the first look at 0s.
  follow("a node with a problem that does not change",
         {{0s, {kStick, problem}}, {19s, {kStick, problem}}, {20s, {kStick, problem}, false, "problem"}});
  follow("a disabled CD-ROM beside a disk counts as started",
         {{0s, {kStick, kDisk, disabledCd}}, {20s, {kStick, kDisk, disabledCd}, false, "no volume"}});
  // The tree at 5s equals the one at 0s, but it differs from the look before it, so the count
  // starts again and ends at 8s.
  follow("a change restarts the count",
         {{0s, {kKeyboard}}, {2s, {kKeyboard, kHidStarting}}, {4s, {kKeyboard, kHidStarting}},
          {5s, {kKeyboard}}, {7900ms, {kKeyboard}}, {8s, {kKeyboard}, false, "pnp"}});
}

TEST(ImportTransfer, OnlyWholePagesUpToSixteenMebibytesAreTaken) {
  struct Case {
    std::string text;
    std::optional<uint32_t> size;
  };
  // 16777216 is the largest size taken; 16781312 is one 4096-byte page more, so it fails on size
  // alone, while 65537 fails on alignment. The last row does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"65536", 65536u},      {"4096", 4096u},      {"16777216", 16777216u}, {"65537", std::nullopt},
      {"0x10000", std::nullopt}, {"33554432", std::nullopt}, {"16781312", std::nullopt},
      {"0", std::nullopt},    {"-4096", std::nullopt}, {" 65536", std::nullopt}, {"64k", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTransferSize(c.text), c.size) << c.text;
}

}  // namespace
}  // namespace dorv::agent
