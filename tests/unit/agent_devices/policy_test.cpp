/*
 * Checks the verdict that policies() gives for devices plugged into a simulated computer, along
 * with the facts reported beside it, and the HID classification by compatible ids. A test plugs a
 * device tree, calls evaluate() with the account's or command's allowances, and reads the policy
 * code, where an empty code means the device may go. The clock is manual because some verdicts
 * depend on how long a device has been present.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "agent/devices/device_facts.h"
#include "agent/devices/policies.h"
#include "base/clock.h"
#include "support/device_tree_fixture.h"

namespace dorv::agent::devices {
namespace {

using testing::Node;
using testing::plug;
using testing::kFlash;
using testing::kKeyboard;

// A camera with video class ids and no allowance of its own; tests vary only the id, whose VID and
// PID are what an allowed model is matched against.
Node webcam(std::string id) {
  return {id, "Camera", {"USB\\Class_0E&SubClass_01&Prot_00", "USB\\Class_0E"}, {}};
}

Node hidCollection(std::string id, std::vector<std::string> compatible, std::string cls = "HIDClass") {
  return {std::move(id), std::move(cls), std::move(compatible), {}, 0};
}

class Policy : public ::testing::Test {
 protected:
  // Asks about a single device. The size check matters because out[id] would quietly create an
  // empty DevInfo for a missing answer, and its empty policy would read as permission.
  DevInfo evaluate(const std::string& id, const PolicyInputs& inputs = {}) {
    auto out = policies(Context::background(), {id}, inputs);
    EXPECT_EQ(out.size(), 1u);
    return out[id];
  }

  testing::SimWorld pc;
  timing::ScopedManualClock clock;
};

// One row of the verdict table; liftable is compared with DevInfo::special.
struct Case {
  const char* name;
  Node device;
  PolicyInputs inputs;
  std::string policy;
  bool liftable;
};

// The rows share one computer and devices stay plugged from row to row, so each row uses a
// different id. Time never moves here, so these verdicts don't have to wait for a device to
// settle: the allowed webcam passes at once, while the same model without an allowance is unknown
// at first.
TEST_F(Policy, VerdictsOfTheUsualDevices) {
  const Node cardReader{"USB\\VID_0BDA&PID_0129\\20100201396000000", "USB", {"USB\\Class_08&SubClass_06", "USB\\Class_08"},
                        {{"USBSTOR\\DISK&VEN_GENERIC\\1", "DiskDrive", {"GenDisk"}, {}, 0}}, 0};
  const Node cardReaderAllowed{"USB\\VID_0BDA&PID_0129\\SECOND", "USB", {"USB\\Class_08"}, {}, 0};
  // Paired devices hang below the adapter's enumerator, not right below the adapter.
  const Node pairedKeyboard{"BTHENUM\\{00001124}_KB\\1", "HIDClass", {}, {hidCollection("HID\\BTKB\\1", {"HID_DEVICE_SYSTEM_KEYBOARD"}, "Keyboard")}, 0};
  const Node bluetoothWithKeyboard{"USB\\VID_8087&PID_0026\\5&3c1d&0&10", "Bluetooth", {"USB\\Class_E0"},
                                   {{"BTH\\MS_BTHBRB\\1", "Bluetooth", {}, {pairedKeyboard}, 0}}};
  const Node vendorHid{"USB\\VID_1050&PID_0407\\7", "HIDClass", {"USB\\Class_03"},
                       {hidCollection("HID\\VID_1050&PID_0407&MI_01\\8", {"HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE"})}};
  const Node vendorHidAgain{"USB\\VID_1050&PID_0407\\9", "HIDClass", {"USB\\Class_03"},
                            {hidCollection("HID\\VID_1050&PID_0407&MI_01\\10", {"HID_DEVICE_UP:FF00_U:0001"})}};
  PolicyInputs allowInternal;
  allowInternal.allowInternal = true;
  PolicyInputs allowHid;
  allowHid.allowedClasses = {"HIDClass"};
  // Models are written as VID:PID in hexadecimal, so 046D:0825 matches the webcam's
  // USB\VID_046D&PID_0825 id.
  PolicyInputs allowWebcamModel;
  allowWebcamModel.allowedModels = {"046D:0825"};
  // This allowance must have no effect: the row using it still expects a denial that can't be
  // lifted.
  PolicyInputs allowDangerous;
  allowDangerous.allowedModels = {"1462:7D70"};

  const Case cases[] = {
      {"card reader Windows calls internal", cardReader, {}, "DENY_INTERNAL_DEVICE", true},
      {"internal card reader with AllowInternal", cardReaderAllowed, allowInternal, "", false},
      {"Bluetooth adapter with a keyboard paired", bluetoothWithKeyboard, {}, "DENY_CLASS_BLUETOOTH", false},
      {"vendor HID device", vendorHid, {}, "DENY_CLASS_HIDCLASS", true},
      {"vendor HID device with AllowClasses HIDClass", vendorHidAgain, allowHid, "", false},
      {"webcam on the account's allow list", webcam("USB\\VID_046D&PID_0825\\A1"), allowWebcamModel, "", false},
      {"dangerous model even when allowed", {"USB\\VID_1462&PID_7D70\\1", "HIDClass", {}, {}}, allowDangerous,
       "DENY_DANGEROUS_DEVICE", false},
      {"device that failed enumeration", {"USB\\VID_0000&PID_0002\\5&1", "USB", {}, {}}, {}, "DENY_DEVICE_ERROR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plug(pc, c.device);
    DevInfo info = evaluate(c.device.id, c.inputs);
    EXPECT_EQ(info.policy, c.policy);
    EXPECT_EQ(info.special, c.liftable);
  }
}

TEST_F(Policy, KeyboardStaysAndFlashDriveGoesWithItsMediaAndSize) {
  auto out = policies(Context::background(), {kKeyboard, kFlash}, {});
  EXPECT_EQ(out[kKeyboard].policy, "DENY_CLASS_KEYBOARD");
  EXPECT_FALSE(out[kKeyboard].special);
  // The class list also holds classes found below the device, which is how a plain HIDClass parent
  // is recognised as a keyboard.
  EXPECT_EQ(out[kKeyboard].classes, (std::vector<std::string>{"HIDClass", "Keyboard"}));

  EXPECT_EQ(out[kFlash].policy, "");
  EXPECT_EQ(out[kFlash].product, "Cruzer Blade");
  EXPECT_EQ(out[kFlash].media, "Removable Media");
  EXPECT_EQ(out[kFlash].sizeGB, 15);  // 15931539456 bytes, rounded up to whole GiB
}

TEST_F(Policy, SpecialDeviceIsUnknownForItsFirstFifteenSeconds) {
  const std::string id = "USB\\VID_046D&PID_0825\\CAM1";
  plug(pc, webcam(id));
  EXPECT_EQ(evaluate(id).policy, "POLICY_UNKNOWN");
  EXPECT_FALSE(evaluate(id).special);
  // The two advances add up to exactly 15 s: at 14 s the verdict is still open, at 15 s it is
  // final and liftable.
  clock->advance(std::chrono::seconds(14));
  EXPECT_EQ(evaluate(id).policy, "POLICY_UNKNOWN");
  clock->advance(std::chrono::seconds(1));
  DevInfo settled = evaluate(id);
  EXPECT_EQ(settled.policy, "DENY_SPECIAL");
  EXPECT_TRUE(settled.special);
}

TEST_F(Policy, GamePadIsUnknownUntilItsCollectionsAreKnown) {
  const std::string id = "USB\\VID_045E&PID_028E\\PAD1";
  plug(pc, {id, "HIDClass", {"USB\\Class_FF"}, {}});
  EXPECT_EQ(evaluate(id).policy, "POLICY_UNKNOWN");

  // No time passes in this test; the added collection alone settles the verdict. The node is put
  // in the table and also linked from the pad's children, since a lookup that starts at the pad
  // reaches it only through that list.
  pc.editState("devtree.json", [&](nlohmann::json& tree) {
    testing::addNodes(tree["nodes"], hidCollection("HID\\VID_045E&PID_028E\\1", {"HID_DEVICE_SYSTEM_GAME", "HID_DEVICE"}));
    tree["nodes"][id]["children"].push_back("HID\\VID_045E&PID_028E\\1");
  });
  DevInfo known = evaluate(id);
  EXPECT_EQ(known.policy, "DENY_CLASS_HIDCLASS");
  EXPECT_TRUE(known.special);
}

TEST_F(Policy, DeviceThatVanishedIsUnknown) {
  EXPECT_EQ(evaluate("USB\\VID_FFFF&PID_FFFF\\GONE").policy, "POLICY_UNKNOWN");
}

TEST_F(Policy, FailedDiskQueryLosesOnlyMediaAndSize) {
  // Without the simulated PowerShell executable the disk query can't run. The drive must still be
  // allowed, with empty media and size 0 in place of the missing facts.
  std::remove(pc.fsPath("Windows/System32/WindowsPowerShell/v1.0/powershell.exe").c_str());
  DevInfo info = evaluate(kFlash);
  EXPECT_EQ(info.policy, "");
  EXPECT_EQ(info.media, "");
  EXPECT_EQ(info.sizeGB, 0);
}

// Keyboard wins over mouse and mouse over game, whatever the order of the ids: the fourth row
// lists the mouse usage first and is still a keyboard. Case and surrounding spaces don't matter. A
// game device is recognised here by its SYSTEM_GAME id, while usage 0001_U:0005 alone gives
// "other".
TEST(HidKind, FromCompatibleIds) {
  struct {
    std::vector<std::string> ids;
    const char* kind;
  } cases[] = {
      {{"HID_DEVICE_SYSTEM_KEYBOARD", "HID_DEVICE"}, "keyboard"},
      {{" hid_device_up:0001_u:0006 "}, "keyboard"},
      {{"HID_DEVICE_SYSTEM_MOUSE", "HID_DEVICE_SYSTEM_GAME"}, "mouse"},
      {{"HID_DEVICE_UP:0001_U:0002", "HID_DEVICE_UP:0001_U:0006"}, "keyboard"},
      {{"HID_DEVICE_SYSTEM_GAME", "HID_DEVICE"}, "game"},
      {{"HID_DEVICE_UP:0001_U:0005", "HID_DEVICE_UP:FF00_U:0001"}, "other"},
      {{"HID_DEVICE", ""}, "other"},
      {{}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(hidKindOf(c.ids), c.kind) << ::testing::PrintToString(c.ids);
}

}  // namespace
}  // namespace dorv::agent::devices
