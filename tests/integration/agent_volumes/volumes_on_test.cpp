// Which volumes belong to a device: matched by the storage numbers of its disk and CD-ROM
// interfaces, in the system's order, and never an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "volumes_fixture.h"

namespace dorv::agent::volumes {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;

const std::string kFlashDisk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
const std::string kKeyboard = "USB\\VID_413C&PID_2113\\5&2a1b&0&4";
const std::string kCdrom = "USBSTOR\\CDROM&VEN_SANDISK&PROD_U3\\4C530001&1";
const std::string kCdVolume = "\\\\?\\Volume{0a0a0a0a-0000-0000-0000-000000000001}";
const std::string kOtherVolume = "\\\\?\\Volume{0b0b0b0b-0000-0000-0000-000000000002}";

// The flash drive also shows a CD-ROM unit with a volume of its own, and the system has a
// volume on another disk listed between the two.
void addCdromAndOtherDisk(testing::SimWorld& pc) {
  pc.editState("devtree.json", [](json& t) {
    t["nodes"][kFlash]["children"].push_back(kCdrom);
    t["nodes"][kCdrom] = {{"class", "CDROM"},
                          {"interfaces", {{std::string(kCdromClass), {"\\\\?\\usbstor#cdrom&ven_sandisk#1"}}}},
                          {"storage", {2, 0}},
                          {"children", json::array()}};
  });
  pc.editState("volumes.json", [](json& v) {
    v.push_back({{"name", kOtherVolume}, {"storage", {7, 0}}});
    v.push_back({{"name", kCdVolume + "\\"}, {"storage", {2, 0}}});
  });
}

struct VolumesCase {
  std::string name;
  std::vector<std::string> instances;
  std::vector<std::string> want;
};

TEST(VolumesOn, MatchesStorageNumbersOfDisksAndCdroms) {
  const std::vector<VolumesCase> cases = {
      {"the disk node", {kFlashDisk}, {kFlashVolume}},
      {"disk and CD-ROM, in the system's order", {kCdrom, kFlashDisk}, {kFlashVolume, kCdVolume}},
      {"a device twice counts once", {kFlashDisk, kFlashDisk}, {kFlashVolume}},
      {"the USB node has no interfaces of its own", {kFlash}, {}},
      {"a keyboard", {kKeyboard}, {}},
      {"a device that is gone", {"USB\\VID_DEAD&PID_BEEF\\0"}, {}},
      {"no devices", {}, {}},
  };
  testing::SimWorld pc;
  addCdromAndOtherDisk(pc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(volumesOn(*pc.host().deviceTree, *pc.host().volumes, c.instances), ElementsAreArray(c.want));
  }
}

TEST(VolumesOn, AnUnreadableVolumeListGivesNone) {
  testing::SimWorld pc;
  pc.setState("volumes.json", json::object());
  EXPECT_TRUE(volumesOn(*pc.host().deviceTree, *pc.host().volumes, {kFlashDisk}).empty());
}

}  // namespace
}  // namespace dorv::agent::volumes
