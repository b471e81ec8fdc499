/*
 * Checks the simulated device tree and volumes through the host interfaces. Their state lives in
 * JSON documents of the SimWorld: editState changes one, the next call on the interface sees the
 * change, and state reads back what the simulation recorded. Many calls return a result that holds
 * an optional, so the first dereference assumes that the call worked and the second that a value
 * is present. The eject and lock tests show the two documents working together, since a busy
 * volume holds back its device.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/json_util.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

const char* kFlash = "USB\\VID_0781&PID_5567\\4C530001";
// This disk is the child of kFlash in the tree, so ejecting the flash device must take it away as
// well.
const char* kDisk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
const char* kDiskGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Depth-first ids from the root, as the agent's tree walks see them.
std::vector<std::string> walk(DeviceTree& tree, const DevNode& node) {
  // A node is listed ahead of its children, and each child's whole subtree comes before the next
  // sibling. Results are dereferenced unchecked, so this is meant for nodes known to exist.
  std::vector<std::string> out{*tree.id(node)};
  auto children = tree.children(node);
  for (const auto& child : *children) {
    auto sub = walk(tree, child);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

TEST(SimDeviceTree, WalkFromTheRootInSiblingOrder) {
  testing::SimWorld pc;
  DeviceTree& tree = *pc.host().deviceTree;
  auto root = tree.locate("");
  ASSERT_TRUE(root) << root.error().message();
  auto ids = walk(tree, *root);
  std::vector<std::string> usb;
  for (const auto& id : ids) {
    // rfind with position 0 tests for a prefix. It keeps devices with a vendor id and drops hubs
    // such as USB\ROOT_HUB30.
    if (id.rfind("USB\\VID_", 0) == 0) usb.push_back(id);
  }
  EXPECT_EQ(usb, (std::vector<std::string>{kFlash, "USB\\VID_413C&PID_2113\\5&2a1b&0&4", "USB\\VID_1209&PID_0001\\LOOP0001"}));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "ROOT\\USB\\0000"), ids.end());
  auto parent = tree.parent(*tree.locate(kDisk));
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ((*parent)->instanceId, kFlash);
  // Asking for the root's parent is not an error; the call succeeds with an empty value.
  EXPECT_FALSE(*tree.parent(*root));
}

TEST(SimDeviceTree, PropertiesOfANode) {
  testing::SimWorld pc;
  DeviceTree& tree = *pc.host().deviceTree;
  auto node = tree.locate("usb\\vid_0781&pid_5567\\4c530001");  // ids match without case
  ASSERT_TRUE(node);
  EXPECT_EQ(**tree.regString(*node, DevRegProp::Class), "USB");
  EXPECT_EQ((**tree.regStrings(*node, DevRegProp::HardwareIds))[1], "USB\\VID_0781&PID_5567");
  EXPECT_EQ((**tree.regStrings(*node, DevRegProp::CompatibleIds))[0], "USB\\Class_08&SubClass_06&Prot_50");
  EXPECT_EQ(**tree.regDword(*node, DevRegProp::Address), 3u);
  EXPECT_EQ(**tree.regDword(*node, DevRegProp::Capabilities), 4u);
  EXPECT_EQ((**tree.regStrings(*node, DevRegProp::LocationPaths))[0], "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)");
  EXPECT_EQ((**tree.devPropStrings(*node, DevProp::BusReportedDeviceDesc))[0], "Cruzer Blade");
  EXPECT_EQ((**tree.devPropStrings(*node, DevProp::ContainerId))[0], "{5c1a0e2d-0000-1111-2222-333344445555}");
  // A property the node does not have also gives an empty value, not an error.
  EXPECT_FALSE(*tree.devPropStrings(*node, DevProp::DriverInfPath));
  auto hub = tree.locate("USB\\ROOT_HUB30\\5&aa&0&0");
  EXPECT_EQ((**tree.devPropStrings(*hub, DevProp::Stack))[1], "\\Driver\\usbip2_ude");
  EXPECT_EQ(*tree.interfaces(kDiskGuid, kDisk),
            std::vector<std::string>{"\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer_blade&rev_1.00#4c530001&0#" +
                                     std::string(kDiskGuid)});
  EXPECT_TRUE(tree.interfaces("{00000000-0000-0000-0000-000000000000}", kDisk)->empty());
}

TEST(SimDeviceTree, StatusFollowsTheFixture) {
  testing::SimWorld pc;
  DeviceTree& tree = *pc.host().deviceTree;
  auto flash = *tree.locate(kFlash);
  EXPECT_TRUE((*tree.status(flash))->started());
  pc.editState("devtree.json", [](auto& doc) {
    doc["nodes"][kFlash]["status"] = {{"started", false}, {"problem", 22}};
  });
  // The node located before the edit is used again, so status is looked up afresh on each call.
  // Problem 22 must appear both as the number and as the kDnHasProblem flag.
  auto st = *tree.status(flash);
  EXPECT_FALSE(st->started());
  EXPECT_EQ(st->problem, 22u);
  EXPECT_TRUE(st->flags & kDnHasProblem);
  pc.editState("devtree.json", [](auto& doc) { doc["nodes"][kFlash]["present"] = false; });
  // A node that is no longer present has an empty status, although the call itself succeeds.
  EXPECT_FALSE(*tree.status(flash));
}

TEST(SimDeviceTree, MissingNodeIsNoSuchDevnode) {
  testing::SimWorld pc;
  DeviceTree& tree = *pc.host().deviceTree;
  auto missing = tree.locate("USB\\VID_DEAD&PID_BEEF\\1");
  EXPECT_TRUE(missing.error().isSys(win::kCrNoSuchDevnode));
  // A node made by hand with an unknown id gets the same error as a failed locate, so a caller can
  // treat a vanished device alike in both places.
  EXPECT_TRUE(tree.children(DevNode{0, "GONE"}).error().isSys(win::kCrNoSuchDevnode));
}

TEST(SimDeviceTree, EjectIsVetoedWhileAVolumeIsBusyThenRemovesTheSubtree) {
  testing::SimWorld pc;
  DeviceTree& tree = *pc.host().deviceTree;
  // The volume is marked busy, but the eject is asked of the USB device above it, so the veto has
  // to travel up from the volume.
  pc.editState("volumes.json", [](auto& v) { v[0]["busy_by"] = {"WINWORD.EXE"}; });
  auto veto = tree.requestEject(*tree.locate(kFlash));
  // A veto is not a failed call. The result is valid, and the refusal is in cr and vetoType.
  ASSERT_TRUE(veto);
  EXPECT_EQ(veto->cr, win::kCrRemoveVetoed);
  EXPECT_EQ(veto->vetoType, 6);
  EXPECT_TRUE(tree.locate(kDisk));

  pc.editState("volumes.json", [](auto& v) { v[0]["busy_by"] = nlohmann::json::array(); });
  auto done = tree.requestEject(*tree.locate(kFlash));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->cr, 0);
  EXPECT_TRUE(tree.locate(kFlash).error().isSys(win::kCrNoSuchDevnode));
  EXPECT_TRUE(tree.locate(kDisk).error().isSys(win::kCrNoSuchDevnode));
  // The disk vanished too, but just the device that was asked for is recorded as ejected.
  EXPECT_EQ(pc.state("devtree.json")["ejected"], nlohmann::json::array({kFlash}));
}

TEST(SimVolumes, LockRefusedWhileBusyAndCountsFlushes) {
  testing::SimWorld pc;
  Volumes& vols = *pc.host().volumes;
  auto names = vols.list();
  ASSERT_TRUE(names && names->size() == 1u);
  const std::string name = (*names)[0];
  EXPECT_EQ(*vols.mountPaths(name), std::vector<std::string>{"E:\\"});
  EXPECT_TRUE(std::ifstream(vols.rootDir(name) + "/README.txt").good());
  auto disk = vols.storageNumber(*pc.host().deviceTree->interfaces(kDiskGuid, kDisk)->begin());
  ASSERT_TRUE(disk && *disk);
  // Equal storage numbers are what tie a volume to its disk, as neither name contains the other.
  EXPECT_EQ(**disk, **vols.storageNumber(name));

  pc.editState("volumes.json", [](auto& v) { v[0]["busy_by"] = {"WINWORD.EXE"}; });
  {
    auto h = vols.open(name);
    ASSERT_TRUE(h);
    EXPECT_TRUE((*h)->lock().isSys(win::kAccessDenied));
    // A busy volume refuses the lock but can still be flushed. This is the single flush counted
    // below.
    EXPECT_FALSE((*h)->flush());
  }
  pc.editState("volumes.json", [](auto& v) { v[0]["busy_by"] = nlohmann::json::array(); });
  auto h = vols.open(name);
  ASSERT_FALSE((*h)->lock());
  ASSERT_FALSE((*h)->dismount());
  // The counters belong to the volume and not to a handle: the refusal and the flush came from the
  // first handle, the dismount from the second.
  auto v = pc.state("volumes.json")[0];
  EXPECT_EQ(v["lock_refusals"], 1);
  EXPECT_EQ(v["flushes"], 1);
  EXPECT_EQ(v["dismounted"], true);
  EXPECT_TRUE(vols.open("\\\\?\\Volume{none}").error().isSys(win::kFileNotFound));
}

TEST(SimVolumes, MountPathsAppearAtTheirTime) {
  testing::SimWorld pc;
  Volumes& vols = *pc.host().volumes;
  const std::string name = (*vols.list())[0];
  // One minute ahead is far enough that the test cannot reach it while running. Moving the time to
  // 1 ms in the past makes the path appear without any waiting.
  pc.editState("volumes.json", [](auto& v) { v[0]["mount_at_unix_ms"] = sim::nowUnixMs() + 60000; });
  EXPECT_TRUE(vols.mountPaths(name)->empty());
  pc.editState("volumes.json", [](auto& v) { v[0]["mount_at_unix_ms"] = sim::nowUnixMs() - 1; });
  EXPECT_EQ(vols.mountPaths(name)->size(), 1u);
}

}  // namespace
}  // namespace dorv::plat
