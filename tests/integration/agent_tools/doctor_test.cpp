// The driver doctor's walk of the simulated computer's device tree and services, and the log
// tail it is sent with.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/diag/doctor.h"
#include "agent/diag/log_tail.h"
#include "platform/host.h"
#include "sim/world/device_fixtures.h"
#include "support/log_capture.h"
#include "tools_fixture.h"

namespace dorv::agent::diag {
namespace {

using agent::testing::ToolsWorld;
using nlohmann::json;

const std::string kWorldUde = "ROOT\\USB\\0000";

class Doctor : public ToolsWorld {
 protected:
  // Runs the walk again on each call, so a test can change devtree.json between two snapshots and
  // compare the results.
  json snapshot() { return driverSnapshot(*plat::host().services, *plat::host().deviceTree); }
  // Another emulated controller under the root, with a root hub of its own.
  void addUde(const std::string& id) {
    // Both nodes and the link from the root are written in a single edit. The walk follows
    // children lists, so a node that no parent lists would not be found.
    pc.editState("devtree.json", [&](auto& t) {
      // The hub takes the last part of the controller's id: ROOT\USB\0007 gets the hub
      // USB\ROOT_HUB30\0007. Two controllers whose ids end alike would therefore share one hub
      // node.
      const std::string hub = "USB\\ROOT_HUB30\\" + id.substr(id.find_last_of('\\') + 1);
      t["nodes"][t["root"].template get<std::string>()]["children"].push_back(id);
      t["nodes"][id] = {{"class", "USB"}, {"hardware_ids", {"ROOT\\USBIP_WIN2\\UDE"}},
                        {"status", {{"started", true}}}, {"children", {hub}}};
      // The filter sits in this hub's driver stack, unlike on the hub of the world's own
      // controller, so a test can tell which of the two hubs was examined.
      t["nodes"][hub] = {{"class", "USB"}, {"stack", {"\\Driver\\USBHUB3", "\\Driver\\usbip2_filter"}},
                         {"children", json::array()}};
    });
  }
};

TEST_F(Doctor, TheEmulatedControllerWithItsRootHubAndThePhysicalHubs) {
  auto report = snapshot();
  EXPECT_EQ(report["services"], (json{{"usbipd", "stopped"}, {"usbip2_ude", "running"}, {"usbip2_filter", "absent"}}));
  const auto& hub = report["virtual_hub"];
  EXPECT_EQ(hub["controller"], kWorldUde);
  EXPECT_EQ(hub["status"], "started");
  EXPECT_EQ(hub["driver"], "0.9.8.1");
  EXPECT_EQ(hub["inf"], "oem42.inf");
  // The stack names usbip2_ude but not usbip2_filter, which is why hub_filter is false below.
  EXPECT_EQ(hub["hub_stack"], (json{"\\Driver\\USBHUB3", "\\Driver\\usbip2_ude"}));
  EXPECT_EQ(hub["hub_filter"], false);
  EXPECT_EQ(report["physical_root_hubs"], 1);
  EXPECT_EQ(report["physical_root_hubs_filtered"], 0);
}

TEST_F(Doctor, ASecondEmulatedControllerCountsAsAnOrdinaryBranch) {
  // The new id is appended after the existing children of the root, and the report must go on
  // naming kWorldUde as the virtual hub.
  addUde("ROOT\\USB\\0007");
  auto report = snapshot();
  EXPECT_EQ(report["virtual_hub"]["controller"], kWorldUde);
  EXPECT_EQ(report["physical_root_hubs"], 2) << "its root hub counts as a physical one";
  EXPECT_EQ(report["physical_root_hubs_filtered"], 1) << "and its filter is seen";
}

TEST_F(Doctor, StatusWordsOfANode) {
  auto& tree = *plat::host().deviceTree;
  auto ude = tree.locate(kWorldUde);
  ASSERT_TRUE(ude.ok());
  EXPECT_EQ(devStatus(tree, *ude), "started");
  // The node was located before this edit. The same handle must give the new status, so devStatus
  // has to read it at each call.
  pc.editState("devtree.json", [&](auto& t) { t["nodes"][kWorldUde]["status"] = {{"started", false}, {"problem", 22}}; });
  EXPECT_EQ(devStatus(tree, *ude), "problem 22");
  EXPECT_EQ(snapshot()["virtual_hub"]["status"], "problem 22");
  // A state number without a word of its own is reported as the number itself.
  EXPECT_EQ(svcName(7), "state 7");
}

TEST(DoctorLog, TheFirstReportAndEachChangeAreLogged) {
  dorv::testing::ScopedLogCapture logs;
  DoctorLog doctor;
  json report = {{"lan_3242", "ok"}, {"usbipd_3240", true}};
  doctor.note(report);
  // An equal report adds no line: the count is still one after two notes.
  doctor.note(report);
  ASSERT_EQ(logs->withMessage("driver doctor").size(), 1u);
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(logs->withMessage("driver doctor")[0], "report")),
            R"({"lan_3242":"ok","usbipd_3240":true})") << "compact, keys sorted";
  report["usbipd_3240"] = false;
  doctor.note(report);
  EXPECT_EQ(logs->withMessage("driver doctor").size(), 2u);
}

TEST(LogTail, AShortLogWholeALongOneItsLast256KiB) {
  const std::string path = ::testing::TempDir() + "/diag-log-tail.log";
  // 100 KiB stays below the limit, so the tail must equal the whole file.
  const std::string shortLog(100 * 1024, 's');
  // The temporary stream is closed at the end of this statement, so logTail reads a complete file.
  // Binary mode keeps the byte count exact.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << shortLog;
  EXPECT_EQ(*logTail(path), shortLog);
  std::string longLog(1 << 20, 'a');
  // Exactly the last kLogTail bytes of the 1 MiB become z. A tail that starts one byte early would
  // begin with an a, and one that starts late would be too short.
  longLog.replace(longLog.size() - kLogTail, kLogTail, std::string(kLogTail, 'z'));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << longLog;
  EXPECT_EQ(*logTail(path), std::string(kLogTail, 'z'));
  // A missing file is an error, not an empty log.
  EXPECT_FALSE(logTail(path + ".missing").ok());
}

}  // namespace
}  // namespace dorv::agent::diag
