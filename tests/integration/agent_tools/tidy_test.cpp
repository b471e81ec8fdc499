/*
 * Checks how the agent finds and removes surplus virtual USB controllers on the simulated
 * computer. A test adds a controller to the device tree, runs importerTidy, then looks at the tree
 * and at the log. Failures and skipped removals are remembered beyond one call, so each test adds
 * a controller id of its own. The last test stands apart: it puts an event into the same tree file
 * and checks the text that vetoHoldersHost makes of it.
 */
#include <gtest/gtest.h>

#include "agent/tools/host_volumes.h"
#include "agent/tools/importer_tidy.h"
#include "tools_fixture.h"

namespace dorv::agent::tools {
namespace {

using testing::await;
using testing::ToolsWorld;

const std::string kFirstUde = "ROOT\\USB\\0000";  // the world's own virtual controller

class Tidy : public ToolsWorld {
 protected:
  // The Windows build decides whether pnputil can remove a device: 19045 is later than version
  // 2004 (build 19041), while the 18362 of OldWindows is earlier.
  explicit Tidy(unsigned build = 19045) : ToolsWorld({.build = build}) {}

  // Another virtual controller under the tree's root, with a root hub of its own.
  void addUde(const std::string& id, bool started, int devices) {
    pc.editState("devtree.json", [&](auto& t) {
      // The last part of the id names everything below it: ROOT\USB\0007 gets the hub
      // USB\ROOT_HUB30\0007 and devices whose ids end in 00070, 00071 and so on.
      const std::string hub = "USB\\ROOT_HUB30\\" + id.substr(id.find_last_of('\\') + 1);
      // Without this link from the root the new node would be in the file, but a walk down the
      // tree would never reach it.
      t["nodes"][t["root"].template get<std::string>()]["children"].push_back(id);
      t["nodes"][id] = {{"class", "USB"},
                        {"hardware_ids", {"ROOT\\USBIP_WIN2\\UDE"}},
                        {"status", {{"started", started}}},
                        {"children", {hub}}};
      nlohmann::json children = nlohmann::json::array();
      for (int i = 0; i < devices; ++i) {
        std::string child =
            "USB\\VID_1209&PID_0001\\" + id.substr(id.find_last_of('\\') + 1) + std::to_string(i);
        children.push_back(child);
        t["nodes"][child] = {{"class", "USB"}, {"children", nlohmann::json::array()}};
      }
      t["nodes"][hub] = {{"class", "USB"}, {"children", children}};
    });
  }
  bool present(const std::string& id) { return pc.state("devtree.json")["nodes"].contains(id); }
  std::vector<UdeNode> nodes() { return udeNodes(*plat::host().deviceTree); }
};

TEST_F(Tidy, TheTreeWalkFindsEachVirtualControllerAndCountsItsDevices) {
  addUde("ROOT\\USB\\0007", false, 2);
  auto found = nodes();
  // The world's own controller comes first because addUde appends to the root's children. Devices
  // counts what hangs on the root hub and leaves out the hub itself, hence 0 and 2.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ID, kFirstUde);
  EXPECT_TRUE(found[0].Started);
  EXPECT_EQ(found[0].Devices, 0);
  EXPECT_EQ(found[1].ID, "ROOT\\USB\\0007");
  EXPECT_FALSE(found[1].Started);
  EXPECT_EQ(found[1].Devices, 2);
}

TEST_F(Tidy, ADuplicateControllerIsRemovedOnce) {
  addUde("ROOT\\USB\\0001", false, 0);
  await(importerTidy(Context::background()));
  EXPECT_FALSE(present("ROOT\\USB\\0001"));
  EXPECT_TRUE(present(kFirstUde));
  auto removed = logs->withMessage("importer: duplicate virtual USB controller removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(removed[0], "device")),
            "ROOT\\USB\\0001");
  // "of" counts the controllers found before the removal, including the one that stays.
  EXPECT_EQ(std::get<int64_t>(*dorv::testing::LogCapture::attr(removed[0], "of")), 2);
}

TEST_F(Tidy, AFailedRemovalIsNotTriedAgainInThisProcess) {
  addUde("ROOT\\USB\\0002", false, 0);
  fault("pnputil /remove-device", {{"exit", 5}, {"out", "Failed to remove device"}});
  await(importerTidy(Context::background()));
  // With the fault gone a second try would succeed, so the controller still being there afterwards
  // shows that none was made.
  pc.editState("faults.json", [](auto& f) { f = nlohmann::json::object(); });
  await(importerTidy(Context::background()));
  EXPECT_TRUE(present("ROOT\\USB\\0002"));
  auto failed = logs->withMessage("importer: could not remove a duplicate virtual USB controller");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(std::get<std::string>(*dorv::testing::LogCapture::attr(failed[0], "err"))
                .find("pnputil.exe /remove-device"),
            std::string::npos);
}

class OldWindows : public Tidy {
 protected:
  OldWindows() : Tidy(18362) {}
};

TEST_F(OldWindows, BeforeVersion2004TheDuplicateIsLeftAndLogged) {
  addUde("ROOT\\USB\\0003", false, 0);
  // Tidied twice on purpose: the record below must appear once, not once for each call.
  await(importerTidy(Context::background()));
  await(importerTidy(Context::background()));
  EXPECT_TRUE(present("ROOT\\USB\\0003"));
  EXPECT_EQ(logs->withMessage("importer: duplicate virtual USB controller left (no pnputil "
                              "/remove-device before 2004)")
                .size(),
            1u);
}

TEST_F(ToolsWorld, VetoHoldersAreLoggedAndReturned) {
  pc.editState("devtree.json", [](auto& t) {
    // The message has a line break followed by two spaces; the checks at the end want such a run
    // folded, so that the holders fit on one log line.
    t["events"] = {{{"id", 225},
                    {"message",
                     "The application \\Device\\HarddiskVolume3\\Windows\\notepad.exe\n  with "
                     "process id 4242 stopped the removal"}}};
  });
  std::string holders = await(vetoHoldersHost(Context::background(), HostVolumes::simple()));
  auto logged = logs->withMessage("export: veto holders");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(logged[0], "holders")), holders);
  EXPECT_EQ(holders.find('\n'), std::string::npos) << holders;
  EXPECT_EQ(holders.find("  "), std::string::npos) << holders;
}

}  // namespace
}  // namespace dorv::agent::tools
