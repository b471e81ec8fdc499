/*
 * Runs the usbipd and usbip wrappers, and UnshareOurs on top of them, against a simulated PC whose
 * state sits in JSON documents such as devtree.json. A test first puts bindings, an attached
 * client or a tool fault into that state, then awaits a wrapper, then checks the returned value or
 * error text and often the state the tool left behind. The volume callbacks passed to bind and
 * UnshareOurs decide whether an unbind may go ahead, so tests swap them to play a busy device. A
 * second fixture repeats the calls on a PC without the tools.
 */
#include "agent/tools/usbipd.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/sharing/shares.h"
#include "agent/sharing/unshare_ours.h"
#include "agent/tools/run.h"
#include "agent/tools/tool_paths.h"
#include "agent/tools/usbip.h"
#include "base/timing.h"
#include "tools_fixture.h"

namespace dorv::agent::tools {
namespace {

using testing::await;
using testing::kFlash;
using testing::kKeyboard;
using testing::kUnplugged;
using testing::ToolsWorld;

std::vector<std::string> idsOf(const std::vector<proto::Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.InstanceID);
  return out;
}

// Starting set of callbacks; a test that needs a busy device takes this copy and replaces
// freeHostVolumes.
HostVolumes noVolumes() { return HostVolumes::simple(); }

TEST_F(ToolsWorld, AnUnpluggedBindingIsNoDeviceButIsPersistedAndUnboundByGuid) {
  bindNow(kFlash, "{11111111-0000-0000-0000-000000000001}");
  // This binding has no plugged device behind it, hence no busid: its GUID is the one handle left
  // for unbinding it.
  addUnplugged(kUnplugged, "{22222222-0000-0000-0000-000000000002}");

  auto devices = await(inventory(Context::background()));
  ASSERT_TRUE(devices) << devices.error().message();
  // Three plugged devices; had the unplugged binding been counted as one, this would be 4.
  EXPECT_EQ(devices->size(), 3u);
  auto flash = std::find_if(devices->begin(), devices->end(),
                            [](auto& d) { return d.InstanceID == kFlash; });
  ASSERT_NE(flash, devices->end());
  EXPECT_EQ(flash->BusID, "1-3");
  EXPECT_TRUE(flash->Bound);
  EXPECT_FALSE(flash->Attached);
  std::vector<std::string> ids = idsOf(*devices);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kUnplugged), 0);

  auto persisted = await(persistedIDs(Context::background()));
  ASSERT_TRUE(persisted);
  // Sorted first, so the test does not depend on the order in which the bindings are returned.
  std::sort(persisted->begin(), persisted->end());
  EXPECT_EQ(*persisted, (std::vector<std::string>{kFlash, kUnplugged}));

  // No shares.json yet: every binding counts as ours.
  Error err = await(UnshareOurs(Context::background(), noVolumes()));
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(boundNow(kFlash));
  EXPECT_TRUE(pc.state("devtree.json")["usbipd_unplugged"].empty());
}

// Once shares are recorded, they decide what is ours. The unplugged device matches by its instance
// ID and the flash drive by its port, two separate ways to match; the keyboard matches neither and
// stays bound.
TEST_F(ToolsWorld, UnshareOursLeavesOtherPeoplesBindings) {
  bindNow(kFlash, "{11111111-0000-0000-0000-000000000001}");
  bindNow(kKeyboard, "{33333333-0000-0000-0000-000000000003}");
  addUnplugged(kUnplugged, "{22222222-0000-0000-0000-000000000002}");
  {
    auto shares = Shares::load();
    shares->set(kUnplugged, true);
    // The flash drive sits on a shared port.
    ASSERT_TRUE(shares->setPort("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", true));
  }
  Error err = await(UnshareOurs(Context::background(), noVolumes()));
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(boundNow(kFlash));
  EXPECT_TRUE(boundNow(kKeyboard)) << "someone else's binding";
  EXPECT_TRUE(pc.state("devtree.json")["usbipd_unplugged"].empty());
}

// One failure must not end the run: all three bindings fail here, for two different reasons, and
// the error has to tell about all of them.
TEST_F(ToolsWorld, UnshareOursNamesEachBindingLeftBehind) {
  bindNow(kFlash, "{11111111-0000-0000-0000-000000000001}");
  bindNow(kKeyboard, "{33333333-0000-0000-0000-000000000003}");
  addUnplugged(kUnplugged, "{22222222-0000-0000-0000-000000000002}");
  // Two faults for three bindings: the flash drive needs none, because its busy volume stops the
  // unbind before the tool would be asked.
  fault("usbipd unbind --guid", {{"exit", 1}, {"out", "usbipd: error: Access denied.\n"}});
  fault("usbipd unbind 1-4", {{"exit", 1}, {"out", "usbipd: error: Access denied.\n"}});
  HostVolumes busyFlash = noVolumes();
  // The id comes by value because this lambda is a coroutine: a value is copied into its frame,
  // while a reference could dangle after a suspension.
  busyFlash.freeHostVolumes = [](Context, std::string id) -> Task<Error> {
    // The message is free text; the cause given beside it is what is() compares, so callers can
    // recognize the error without reading its wording.
    co_return id == kFlash ? Error::withCause(
                              "HOST_VOLUME_BUSY: a program on this computer has files open on the "
                              "device (\\\\?\\Volume{e})",
                              kHostVolumeBusy)
                        : Error();
  };
  Error err = await(UnshareOurs(Context::background(), busyFlash));
  ASSERT_TRUE(err);
  const std::string& text = err.message();
  EXPECT_NE(
      text.find(kFlash +
                " (busid 1-3): left shared in usbipd, files are open on it here and are not cut "
                "(HOST_VOLUME_BUSY: a program on this computer has files open on the device "
                "(\\\\?\\Volume{e})); after closing them: usbipd unbind --busid 1-3"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(kKeyboard + ": usbipd.exe unbind: exit status 1: usbipd: error: Access denied."),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(kUnplugged + ": usbipd.exe unbind: exit status 1: usbipd: error: Access denied."),
      std::string::npos)
      << text;
  // Two line breaks separate three entries, with none after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line per binding";
  EXPECT_TRUE(boundNow(kFlash));
}

TEST_F(ToolsWorld, BindAndUnbindChangeUsbipdsBinding) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The flag
  // after the busid picks the direction: true binds, false unbinds.
  EXPECT_FALSE(await(bind(Context::background(), "1-4", true, noVolumes())));
  EXPECT_TRUE(boundNow(kKeyboard));
  EXPECT_FALSE(await(bind(Context::background(), "1-4", false, noVolumes())));
  EXPECT_FALSE(boundNow(kKeyboard));

  Error unknown = await(bind(Context::background(), "9-9", true, noVolumes()));
  EXPECT_EQ(unknown.message(),
            "usbipd.exe bind: exit status 1: usbipd: error: There is no device with busid '9-9'.");
}

TEST_F(ToolsWorld, UnbindFreesTheHostsVolumesUnlessAnImporterHoldsTheDevice) {
  bindNow(kFlash, "{11111111-0000-0000-0000-000000000001}");
  std::vector<std::string> freed;
  HostVolumes volumes = noVolumes();
  // The captures live in the closure, not in the coroutine's frame, so volumes and freed must
  // outlive the awaited call.
  volumes.freeHostVolumes = [&](Context, std::string id) -> Task<Error> {
    freed.push_back(id);
    co_return Error::withCause(
        "HOST_VOLUME_BUSY: a program on this computer has files open on the device (E:)",
        kHostVolumeBusy);
  };
  Error busy = await(bind(Context::background(), "1-3", false, volumes));
  EXPECT_TRUE(busy.is(kHostVolumeBusy));
  // bind was given busid 1-3, but the callback gets the instance ID: the unbind looks the device
  // up in usbipd's state first.
  EXPECT_EQ(freed, std::vector<std::string>{kFlash});
  EXPECT_TRUE(boundNow(kFlash)) << "no unbind while files are open";

  // Attached: the importer has the device, not this computer.
  pc.editState("devtree.json",
               [](auto& t) { t["nodes"][kFlash]["usbipd"]["client"] = "198.18.0.7"; });
  // The callback would still refuse, so a successful unbind together with an empty list shows that
  // it was not called.
  freed.clear();
  EXPECT_FALSE(await(bind(Context::background(), "1-3", false, volumes)));
  EXPECT_TRUE(freed.empty());
  EXPECT_FALSE(boundNow(kFlash));
}

// An unbind needs the state to learn which device a busid means and whether it is attached. If
// that cannot be read, it fails and leaves the binding as it was.
TEST_F(ToolsWorld, AnUnreadableInventoryStopsTheUnbind) {
  bindNow(kFlash, "{11111111-0000-0000-0000-000000000001}");
  pc.editState("devtree.json", [](auto& t) { t["state_garbage"] = true; });
  Error err = await(bind(Context::background(), "1-3", false, noVolumes()));
  EXPECT_TRUE(err.is(kHostVolumeUnknown));
  // The text grows by layers: persistedIDs returns the bare parse error, inventory puts "usbipd
  // state: " before it, and the unbind adds its own cause and one more "usbipd state: ".
  EXPECT_EQ(err.message(),
            kHostVolumeUnknown.message() + ": usbipd state: usbipd state: not a JSON document");
  auto devices = await(inventory(Context::background()));
  EXPECT_EQ(devices.error().message(), "usbipd state: not a JSON document");
  auto persisted = await(persistedIDs(Context::background()));
  EXPECT_EQ(persisted.error().message(), "not a JSON document");
  pc.editState("devtree.json", [](auto& t) { t["state_garbage"] = false; });
  EXPECT_TRUE(boundNow(kFlash));
}

TEST_F(ToolsWorld, TheClientOfAnExportTellsWhetherItIsThisComputer) {
  struct Case {
    std::string client, busid;
    UsbipdClient want;
  };
  // The wanted pair is attached, then loopback. Both the IPv4 and the IPv6 loopback address count
  // as this computer; the last row asks for 1-4 while the client is on 1-3, so nothing is attached
  // there.
  const std::vector<Case> cases = {
      {"127.0.0.1", "1-3", {true, true}},   {"::1", "1-3", {true, true}},
      {"198.18.0.7", "1-3", {true, false}}, {"", "1-3", {false, false}},
      {"127.0.0.1", "1-4", {false, false}},
  };
  for (const auto& c : cases) {
    pc.editState("devtree.json", [&](auto& t) {
      // No client is stored as JSON null, not as an empty string.
      t["nodes"][kFlash]["usbipd"]["client"] =
          c.client.empty() ? nlohmann::json() : nlohmann::json(c.client);
    });
    auto got = await(usbipdClient(Context::background(), c.busid));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->attached, c.want.attached) << c.client << " " << c.busid;
    EXPECT_EQ(got->loopback, c.want.loopback) << c.client << " " << c.busid;
  }
  EXPECT_FALSE(await(usbipdCut(Context::background(), "1-3")));
  EXPECT_TRUE(pc.state("devtree.json")["nodes"][kFlash]["usbipd"]["client"].is_null());
}

TEST_F(ToolsWorld, AToolsFailureTextReachesTheCaller) {
  // The blanks and line ends around the text must be gone from the error, which stays on one line.
  fault("usbipd bind 1-3", {{"exit", 1}, {"out", "\r\n  usbipd: error: Access denied.  \r\n"}});
  Error err = await(bind(Context::background(), "1-3", true, noVolumes()));
  EXPECT_EQ(err.message(), "usbipd.exe bind: exit status 1: usbipd: error: Access denied.");

  // usbipd's localized message in the console's code page: "Отказано" in code page 866.
  pc.editState("sysinfo.json", [](auto& s) { s["oem_cp"] = 866; });
  // Given as raw bytes, because the wrapper has to convert the tool's output from the console's
  // code page to UTF-8.
  fault("usbipd bind 1-4", {{"exit", 1}, {"out_hex", "8ee2aaa0a7a0adae"}});
  err = await(bind(Context::background(), "1-4", true, noVolumes()));
  EXPECT_EQ(err.message(), "usbipd.exe bind: exit status 1: Отказано");
}

TEST_F(ToolsWorld, AHungToolIsKilledAtItsTimeOut) {
  timing::setScale(100);  // 15 s of `usbipd state` in 150 ms
  fault("usbipd state", {{"delay_ms", 120000}});
  auto started = std::chrono::steady_clock::now();
  auto devices = await(inventory(Context::background()));
  // The scale is global, so it is reset before the first ASSERT: a failing one returns from the
  // test and would leave later tests running on scaled time.
  timing::setScale(1);
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().is(kDeadlineExceeded)) << devices.error().message();
  // 10 s is below the unscaled limit of 15 s, so passing shows that the scaled time-out ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A PC with neither the exporter nor the importer installed.
class NoTools : public ToolsWorld {
 protected:
  NoTools() : ToolsWorld({.exporter = false, .importer = false}) {}
};

TEST_F(NoTools, EveryCommandIsDriverMissingAndNoVersionIsReported) {
  // An empty path stands for a missing tool; versionOf accepts it below and answers with an empty
  // version instead of an error.
  EXPECT_EQ(usbipdExe(), "");
  EXPECT_EQ(usbipExe(), "");
  auto devices = await(inventory(Context::background()));
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().is(kDriverMissing));
  EXPECT_TRUE(await(bind(Context::background(), "1-3", true, noVolumes())).is(kDriverMissing));
  EXPECT_TRUE(await(UnshareOurs(Context::background(), noVolumes())).is(kDriverMissing));
  auto port = await(attach(Context::background(), 50000, "1-3"));
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "DRIVER_MISSING");
  EXPECT_TRUE(await(detach(Context::background(), 1)).is(kDriverMissing));
  EXPECT_EQ(await(versionOf(usbipdExe())), "");
  EXPECT_EQ(await(importerVersion()), "");
}

}  // namespace
}  // namespace dorv::agent::tools
