// The CD-ROM unit some sticks show beside their disk: disabled on the first pass that finds
// both; a stick with only a CD-ROM unit is left alone after six passes; a device that is no
// storage ends the passes at once.

#include "agent/volumes/safe_eject.h"
#include "volumes_fixture.h"

namespace dorv::agent::volumes {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using namespace std::chrono_literals;

class CdPart : public VolumesWorld {
 protected:
  // Done when the passes end by themselves.
  static Task<bool> skipped(StorageRelease& storage) {
    co_await storage.importEject().skipCDPart(Context::background(), kPort);
    co_return true;
  }
  int problemOf(const std::string& id) {
    return pc.state("devtree.json")["nodes"][id]["status"].value("problem", 0);
  }
};

struct CdCase {
  std::string name;
  bool disk;
  bool cdrom;
  int passes;         // passes run before the task ends by itself
  bool cdDisabled;
};

TEST_F(CdPart, PassesEndAsThePartsOfTheDeviceTell) {
  const std::vector<CdCase> cases = {
      {"disk and CD-ROM", true, true, 1, true},
      {"only a CD-ROM unit", false, true, 6, false},
      {"no storage at all", false, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc.editState("devtree.json", [](json& t) { t["nodes"][simworld::kUdeRootHub]["children"] = json::array(); });
    plugImported(kStick, c.disk, c.cdrom);
    if (!c.disk && !c.cdrom) {
      editNode(kStick, [](json& n) { n["children"] = {"HID\\VID_1234&PID_0001\\KEYS"}; });
      pc.editState("devtree.json", [](json& t) { t["nodes"]["HID\\VID_1234&PID_0001\\KEYS"] = {{"class", "HIDClass"}}; });
    }
    const size_t disabledBefore = logged("import: CD part of a disk device disabled");
    withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
      auto skipping = start(ex, skipped(storage));
      for (int pass = 0; pass < c.passes; ++pass) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 5s));
      std::function<bool()> done = [&] { return skipping.ready(); };
      CO_ASSERT_TRUE(co_await eventually(done, 30s));
    });
    if (c.cdrom) {
      EXPECT_EQ(problemOf(kStickCdrom), c.cdDisabled ? 22 : 0);
    }
    if (c.disk) {
      EXPECT_EQ(problemOf(kStickDisk), 0);
    }
    EXPECT_EQ(logged("import: CD part of a disk device disabled") - disabledBefore, c.cdDisabled ? 1u : 0u);
    pc.editState("volumes.json", [](json& v) {
      if (v.size() > 1) v.erase(v.size() - 1);
    });
  }
}

TEST_F(CdPart, AnEmptyPortIsLookedAtTwelveTimes) {
  withStorage([&](asio::any_io_executor ex, StorageRelease& storage) -> Task<void> {
    auto skipping = start(ex, skipped(storage));
    for (int pass = 0; pass < 11; ++pass) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 5s));
    std::function<bool()> lastWait = [&] { return clock->pendingAt(clock->now() + 5s); };
    CO_ASSERT_TRUE(co_await eventually(lastWait));
    EXPECT_FALSE(skipping.ready()) << "a twelfth pass is due";
    clock->advance(5s);
    std::function<bool()> done = [&] { return skipping.ready(); };
    CO_ASSERT_TRUE(co_await eventually(done));
  });
}

}  // namespace
}  // namespace dorv::agent::volumes
