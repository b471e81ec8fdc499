/*
 * Calls the real platform layer through host() and checks its answers mostly against each other,
 * since ids and names differ between machines: an id must lead back to its node, a child to its
 * parent, a volume name to its root directory. The tests keep no state between them and can run in
 * any order. Under Wine the tree lookups are skipped, while the volume, network and eject answer
 * tests still run.
 */
#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/win32/device_tree.h"
#include "test_support.h"

// The device tree, volumes and network adapters of the machine the tests run on: only what every
// Windows has is checked.

namespace dorv::plat {
namespace {

// Wine's Configuration Manager answers CR_FAILURE to every request; the tree's tests run on
// Windows.
constexpr const char* kNoDeviceTree = "Wine has no Configuration Manager device tree";

TEST(WinDeviceTree, WalksFromTheRootAndBack) {
  if (testing::underWine()) GTEST_SKIP() << kNoDeviceTree;
  DeviceTree& tree = *host().deviceTree;
  // An empty id asks for the root of the tree.
  auto root = tree.locate("");
  ASSERT_TRUE(root) << root.error().message();
  auto rootId = tree.id(*root);
  ASSERT_TRUE(rootId) << rootId.error().message();
  EXPECT_FALSE(rootId->empty());
  auto again = tree.locate(*rootId);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->devinst, root->devinst);
  // The star opens the result, and what is tested is the optional inside: the root's missing
  // parent is a successful answer that holds nothing.
  EXPECT_FALSE(*tree.parent(*root));

  auto kids = tree.children(*root);
  ASSERT_TRUE(kids) << kids.error().message();
  for (const auto& kid : *kids) {
    auto id = tree.id(kid);
    ASSERT_TRUE(id) << id.error().message();
    SCOPED_TRACE(*id);
    auto up = tree.parent(kid);
    // Both layers are checked, the call and then the parent it may hold, and the message tells
    // which of them failed.
    ASSERT_TRUE(up && *up) << (up ? "no parent" : up.error().message());
    EXPECT_EQ((*up)->devinst, root->devinst);
    EXPECT_EQ(tree.locate(*id)->devinst, kid.devinst);
    // Properties a node lacks are absent, not errors.
    EXPECT_TRUE(tree.regStrings(kid, DevRegProp::HardwareIds));
    EXPECT_TRUE(tree.regDword(kid, DevRegProp::Capabilities));
    EXPECT_TRUE(tree.devPropStrings(kid, DevProp::Stack));
  }
}

TEST(WinDeviceTree, UnknownInstanceIdsKeepTheConfigurationManagerCode) {
  // Stands before the skip because the malformed GUID has to be refused under Wine as well.
  EXPECT_FALSE(host().deviceTree->interfaces("not a guid", ""));
  if (testing::underWine()) GTEST_SKIP() << kNoDeviceTree;
  auto node = host().deviceTree->locate("USB\\VID_FFFF&PID_FFFF\\NO-SUCH-DEVICE");
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().isSys(win::kCrNoSuchDevnode)) << node.error().message();
}

// A program with a file open on the drive vetoes the eject while the call itself succeeds.
TEST(WinDeviceTree, AVetoThatComesWithSuccessIsKept) {
  // The code 0 means success, yet the veto type 6 and the name must come through, the name turned
  // from wide to narrow text.
  const EjectResult answer = win32::ejectAnswer(0, 6, L"\\Device\\HarddiskVolume7");
  EXPECT_EQ(answer.cr, 0);
  EXPECT_EQ(answer.vetoType, 6);
  EXPECT_EQ(answer.vetoName, "\\Device\\HarddiskVolume7");
}

TEST(WinVolumes, ListsVolumesAndWhereTheyAreMounted) {
  auto names = host().volumes->list();
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_FALSE(names->empty());
  bool sawDriveC = false;
  for (const auto& name : *names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("\\\\?\\Volume{")) << name;
    // Volume names are handed out without the closing backslash, and rootDir() adds it. A name
    // that already had one would end in two.
    EXPECT_NE(name.back(), '\\');
    EXPECT_EQ(host().volumes->rootDir(name), name + "\\");
    auto paths = host().volumes->mountPaths(name);
    ASSERT_TRUE(paths) << paths.error().message();
    // A volume may have several mount paths or none, so the flag gathers over all volumes and is
    // checked after the loop.
    for (const auto& p : *paths) sawDriveC = sawDriveC || p == "C:\\";
  }
  EXPECT_TRUE(sawDriveC);
  // A well-formed name that belongs to no volume must keep the system's file-not-found code.
  EXPECT_TRUE(host().volumes->storageNumber("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}")
                  .error()
                  .isSys(win::kFileNotFound));
}

TEST(WinNetInfo, TheLoopbackInterfaceIsListed) {
  auto ifaces = host().net->interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  bool sawLoopback = false;
  for (const auto& i : *ifaces) {
    if (!i.loopback) continue;
    // The address and its prefix length must match in the same entry, on an interface marked as
    // loopback.
    for (const auto& a : i.addrs) sawLoopback = sawLoopback || (a.ip == "127.0.0.1" && a.prefix == 8);
  }
  EXPECT_TRUE(sawLoopback);
  auto adapters = host().net->adapters();
  // The call can fail, and it can succeed without a list, so both are ruled out before the sizes
  // are compared.
  ASSERT_TRUE(adapters && *adapters);
  EXPECT_EQ((*adapters)->size(), ifaces->size());
}

}  // namespace
}  // namespace dorv::plat
