// Hazardous devices on the simulated host: disabled at the service's start through pnputil or,
// on older builds, PowerShell, and only once.

#include <gtest/gtest.h>

#include "agent/hazards/hazards.h"
#include "base/files.h"
#include "platform/path.h"
#include "sim/world/device_fixtures.h"
#include "support/log_capture.h"
#include "tools_fixture.h"

namespace dorv::agent {
namespace {

using testing::await;
using testing::ToolsWorld;

const std::string kRgb = "USB\\VID_1462&PID_7D70\\A02021090806";

// The parameter is the Windows build number the simulated computer reports, so the same test body
// runs through both ways of disabling a device.
class Hazards : public ToolsWorld, public ::testing::WithParamInterface<unsigned> {
 protected:
  Hazards() : ToolsWorld({.build = GetParam()}) {
    // The device starts out enabled and hangs under the USB root hub, where a walk of the tree can
    // reach it.
    pc.editState("devtree.json", [&](auto& t) {
      t["nodes"][kRgb] = {{"class", "HIDClass"}, {"status", {{"started", true}}}, {"children", nlohmann::json::array()}};
      t["nodes"][simworld::kUsbRootHub]["children"].push_back(kRgb);
    });
  }
  // 22 is the problem code Windows gives a device that has been disabled.
  bool disabled() { return pc.state("devtree.json")["nodes"][kRgb]["status"]["problem"] == 22; }
  void enableAgain() {
    pc.editState("devtree.json", [&](auto& t) { t["nodes"][kRgb]["status"] = {{"started", true}, {"problem", 0}}; });
  }
  std::string done() { return pc.root() + "/hazards.done"; }

  // A fresh capture for each test instance, so the counts of one build do not add to those of the
  // other.
  dorv::testing::ScopedLogCapture logs;
};

TEST_P(Hazards, AreDisabledOnceAndLeftAloneWhenEnabledAgain) {
  await(DisableHazards(Context::background(), dataFile("hazards.done")));
  EXPECT_TRUE(disabled());
  // The file holds the bare instance id, with no line break after it.
  EXPECT_EQ(*readFile(done()), kRgb);
  ASSERT_EQ(logs->withMessage("dangerous device disabled").size(), 1u);

  enableAgain();
  // The second run gets the same file, which now names the device. Without that record it would
  // disable the device again, against the user's choice.
  await(DisableHazards(Context::background(), dataFile("hazards.done")));
  EXPECT_FALSE(disabled()) << "the user turned it on again";
  EXPECT_EQ(logs->withMessage("dangerous device disabled").size(), 1u);
}

// 19040 is the last build that goes through PowerShell, so the older case sits right on the
// boundary.
INSTANTIATE_TEST_SUITE_P(Builds, Hazards, ::testing::Values(19045u, 19040u),
                         [](const auto& info) { return info.param > 19040 ? "Pnputil" : "PowerShell"; });

TEST(DisableDeviceCmd, PnputilAfterBuild19040ElsePowerShellWithQuotesDoubled) {
  // 19041 is the first build that uses pnputil. Together with 19040 below it pins both sides of
  // the comparison.
  auto pnputil = disableDeviceCmd(19041, kRgb);
  EXPECT_EQ(plat::path::base(pnputil.program), "pnputil.exe");
  EXPECT_EQ(pnputil.args, (std::vector<std::string>{"/disable-device", kRgb}));
  // Inside a PowerShell string in single quotes, a quote is written twice. Left single, the one in
  // X'Y would end the string early and break the command.
  auto ps = disableDeviceCmd(19040, "USB\\X'Y");
  EXPECT_EQ(ps.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                               "Disable-PnpDevice -InstanceId 'USB\\X''Y' -Confirm:$false -EA Stop"}));
}

}  // namespace
}  // namespace dorv::agent
