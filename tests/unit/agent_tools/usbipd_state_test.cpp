/*
 * Parses JSON state text once with parseState and checks the three views taken from its entries:
 * devicesOf, persistedIdsOf and bindingsOf. The views filter differently: a device needs a bus id,
 * while a persisted id or a binding needs a GUID. A last table checks which code unshareCode gives
 * for an unbind error.
 */
#include "agent/tools/usbipd_state.h"

#include <gtest/gtest.h>

#include "agent/tools/host_volumes.h"
#include "agent/tools/usbipd.h"

namespace dorv::agent::tools {
namespace {

// Keys in other letter cases, a plugged-in bound device with an importer, a free one, and a
// bound one that is not plugged in.
const char* kState = R"({"devices": [
  {"BusId": "1-3", "ClientIPAddress": "127.0.0.1", "Description": "Flash", "InstanceId": "USB\\A\\1",
   "IsForced": false, "PersistedGuid": "{g1}", "StubInstanceId": null},
  {"busid": "1-4", "clientipaddress": null, "DESCRIPTION": "Keyboard", "instanceid": "USB\\B\\2",
   "persistedguid": null},
  {"BusId": null, "ClientIPAddress": null, "Description": "Gone", "InstanceId": "USB\\C\\3",
   "PersistedGuid": "{g3}"}
]})";

TEST(UsbipdState, DevicesPersistedIdsAndBindingsComeFromOneDocument) {
  auto entries = parseState(kState);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);

  auto devices = devicesOf(*entries);
  // The third entry has a null BusId, so devicesOf skips it, yet its GUID keeps it in both other
  // views below.
  ASSERT_EQ(devices.size(), 2u) << "the unplugged device is no inventory device";
  EXPECT_EQ(devices[0].BusID, "1-3");
  EXPECT_EQ(devices[0].InstanceID, "USB\\A\\1");
  EXPECT_EQ(devices[0].Description, "Flash");
  // Bound follows PersistedGuid and Attached follows ClientIPAddress; the second device has null
  // for both.
  EXPECT_TRUE(devices[0].Bound);
  EXPECT_TRUE(devices[0].Attached);
  EXPECT_EQ(devices[1].BusID, "1-4");
  EXPECT_EQ(devices[1].Description, "Keyboard");
  EXPECT_FALSE(devices[1].Bound);
  EXPECT_FALSE(devices[1].Attached);

  EXPECT_EQ(persistedIdsOf(*entries), (std::vector<std::string>{"USB\\A\\1", "USB\\C\\3"}));

  auto bindings = bindingsOf(*entries);
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].BusID, "1-3");
  EXPECT_EQ(bindings[0].GUID, "{g1}");
  // A null BusId comes out as an empty string, so a binding without a plugged-in device is told
  // apart by its InstanceID.
  EXPECT_EQ(bindings[1].BusID, "");
  EXPECT_EQ(bindings[1].InstanceID, "USB\\C\\3");
  EXPECT_EQ(bindings[1].GUID, "{g3}");
}

TEST(UsbipdState, AnEmptyGuidStillMeansBoundButAnEmptyIdIsNoPersistedId) {
  // Description and ClientIPAddress are left out here: absent keys are no error.
  auto entries = parseState(R"({"Devices":[{"BusId":"1-1","InstanceId":"","PersistedGuid":""}]})");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(devicesOf(*entries)[0].Bound);
  EXPECT_TRUE(persistedIdsOf(*entries).empty());
}

TEST(UsbipdState, ABrokenDocumentIsAnError) {
  // In turn: plain text, an array at the top, an object in place of the device list, a number as
  // bus id, and text that is cut short.
  for (const char* doc : {"usbipd: warning: state unavailable", "[]", R"({"Devices": {}})",
                          R"({"Devices": [{"BusId": 13}]})", R"({"Devices": [{"BusId": "1-1")"}) {
    EXPECT_FALSE(parseState(doc)) << doc;
  }
  // A missing, null or empty list all mean that there are no devices.
  for (const char* doc : {"{}", R"({"Devices": null})", R"({"Devices": []})"}) {
    auto entries = parseState(doc);
    ASSERT_TRUE(entries) << doc;
    EXPECT_TRUE(entries->empty());
  }
}

TEST(UnshareCode, NamesTheVolumeFailuresAndEverythingElseIsAnUnbindFailure) {
  struct Case {
    Error err;
    std::string code;
  };
  // Busy is known by the error's identity and survives a wrap. The timeout is known by its leading
  // text, so the wrapped one, whose message begins with "unshare: ", falls back to UNBIND_FAILED.
  const std::vector<Case> cases = {
      {kHostVolumeBusy, "HOST_VOLUME_BUSY"},
      {Error::withCause("HOST_VOLUME_BUSY: a program ... (\\\\?\\Volume{1})", kHostVolumeBusy),
       "HOST_VOLUME_BUSY"},
      {Error::wrap("unshare 1-3", kHostVolumeBusy), "HOST_VOLUME_BUSY"},
      // The text alone is not the busy error.
      {Error::make("HOST_VOLUME_BUSY: look-alike"), "UNBIND_FAILED"},
      {Error::make("HOST_VOLUME_TIMEOUT: the volume does not answer Windows, not unbinding"),
       "HOST_VOLUME_TIMEOUT"},
      {Error::wrap("unshare", Error::make("HOST_VOLUME_TIMEOUT: x")), "UNBIND_FAILED"},
      {kHostVolumeUnknown, "UNBIND_FAILED"},
      {Error::make("usbipd.exe unbind: exit status 1: usbipd: error: Access denied."),
       "UNBIND_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(unshareCode(c.err), c.code) << c.err.message();
}

}  // namespace
}  // namespace dorv::agent::tools
